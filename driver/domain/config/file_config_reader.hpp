#pragma once

#include "driver/domain/config/toml_typing.hpp"
#include "driver/domain/config/file_config.hpp"
#include "base/toml/toml_value.hpp"
#include <expected>
#include <string>
#include <string_view>

namespace bridlewick {

// Reads the root table of a TOML document into a layer record. Keys are taken in byte order,
// so of several faults the one of the first key is reported; nothing partial is returned.
ConfigReadResult<FileConfig> file_config_from_table(const base::TomlValue& root);

// A TOML text to a checked layer record, or the failure text: the TOML reader's rendering
// (line, column and the offending source line) for a text or typing fault, else the
// validation refusal.
std::expected<FileConfig, std::string> parse_file_config(std::string_view text);

}  // namespace bridlewick
