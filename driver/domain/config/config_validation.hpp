#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "driver/domain/config/file_config.hpp"

namespace bridlewick {

// Checks one layer on its own, in a fixed order; the first refusal text, or none.
std::optional<std::string> validate_file_config(const FileConfig& config);

// "[harness.<id>.variant.<name>]", or "[harness.<id>]" without a variant.
std::string format_harness_section_key(std::string_view id,
                                       std::optional<std::string_view> variant);

// One ASCII letter or "_", then any number of ASCII letters, digits or "_".
bool is_env_var_name(std::string_view text);

}  // namespace bridlewick
