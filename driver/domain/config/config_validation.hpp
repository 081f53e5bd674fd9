#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/config/file_config.hpp"

namespace bridlewick {

// Checks one layer on its own, in a fixed order; the first refusal text, or none.
std::optional<std::string> validate_file_config(const FileConfig& config);

// "[harness.<id>.variant.<name>]", or "[harness.<id>]" without a variant.
std::string format_harness_section_key(std::string_view id,
                                       std::optional<std::string_view> variant);

// One ASCII letter or "_", then any number of ASCII letters, digits or "_".
bool is_env_var_name(std::string_view text);

// The keys a run's configuration sets that this build reads and checks but applies to no turn:
// tool rules (`allowed_tools`, `denied_tools`), hooks (`[[hooks]]`, a harness table's `hooks`)
// and a harness's own `settings`, which no verb of this build installs into a tool. Each is named
// as it is written, the top level's first, then the tables of the run's identities in their
// order: "`denied_tools`", "`[[hooks]]`", "`[harness.codex] allowed_tools`",
// "`[harness.claude-code.variant.work] settings`". Tables of harnesses the run does not select
// are left out: they change nothing for it.
std::vector<std::string> unapplied_keys(const FileConfig& config,
                                        std::span<const std::string> identities);

}  // namespace bridlewick
