#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/graph/graph_config.hpp"
#include "app/graph/graph_overrides.hpp"

namespace tessaloom {

// The task `validate` hands to members that have none of their own; nothing is ever run with it.
inline constexpr std::string_view kValidateTask = "validate: no task is run";

// Reads, overrides, types, validates and plans the graph that `reference` names, then composes
// every member's configuration files in the scratch directory "tessaloom-validate-<pid>", which
// is removed again however the load ends. Prints nothing.
AppResult<GraphConfig> load_graph(std::string_view reference,
                                  std::span<const SetOverride> overrides, bool skip_background,
                                  const EnvSnapshot& env, const std::optional<std::string>& task);

// "member {quoted name}: {the inner error's full text}".
AppError wrap_member_error(std::string_view member, AppError inner);

}  // namespace tessaloom
