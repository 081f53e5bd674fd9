#pragma once

#include <optional>
#include <string>

#include "app/member_config/member_configs.hpp"
#include "app/persona/persona.hpp"
#include "app/program/app_error.hpp"

namespace tessaloom {

// The persona a member runs under, checked, and the label its events carry.
struct ResolvedPersona {
  CheckedPersona persona;
  std::optional<std::string> persona_label;
};

// The graph's persona catalog directory when it names one, after making sure it can be listed.
AppResult<std::optional<std::string>> check_persona_catalog(const MemberConfigRequest& request);

// Finds the member's persona (catalog, shipped, or a reference), checks it and labels it.
AppResult<ResolvedPersona> resolve_persona(const std::optional<std::string>& persona,
                                           const MemberConfigRequest& request, RefCache& cache);

}  // namespace tessaloom
