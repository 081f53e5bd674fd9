#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include "base/toml/toml_value.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/config/toml_typing.hpp"

namespace bridlewick {

// Reads the root table of a TOML document into a layer record. Keys are taken in byte order,
// so of several faults the one of the first key is reported; nothing partial is returned.
ConfigReadResult<FileConfig> file_config_from_table(const base::TomlValue& root);

// A TOML text to a checked layer record, or the failure text: the TOML reader's rendering
// (line, column and the offending source line) for a text or typing fault, else the
// validation refusal.
std::expected<FileConfig, std::string> parse_file_config(std::string_view text);

// Anchors every `bin` of the harness and variant tables that names a file by a relative path (it
// holds a "/" and begins with neither "/" nor "~") to `folder`, the folder of the file that set
// it, so that it names the same program wherever the driver starts and wherever the turn runs. A
// bare name is a name looked up on PATH and stays as written.
void anchor_relative_bins(FileConfig& config, const std::filesystem::path& folder);

}  // namespace bridlewick
