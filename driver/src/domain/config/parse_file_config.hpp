#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "driver/domain/config/file_config.hpp"

namespace bridlewick {

// A TOML text to a checked layer record, or the failure text: the TOML reader's rendering
// (line, column and the offending source line) for a text or typing fault, else the
// validation refusal.
std::expected<FileConfig, std::string> parse_file_config(std::string_view text);

}  // namespace bridlewick
