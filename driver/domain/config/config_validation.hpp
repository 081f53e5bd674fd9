#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/domain/config/file_config.hpp"

namespace bridlewick {

// One step from a layer's root towards a value: a key of a table, or a position in a list.
using ConfigStep = std::variant<std::string, std::size_t>;

// A refusal of one layer, with the steps to the value that decides it (a table's entry, or an
// element of a list), so that a reader holding the layer's text can show where it lies.
struct ConfigRefusal {
  std::string text;
  std::vector<ConfigStep> at;
};

// Checks one layer on its own, in a fixed order; the first refusal, or none.
std::optional<ConfigRefusal> check_file_config(const FileConfig& config);

// The text of check_file_config's refusal, or none.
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
