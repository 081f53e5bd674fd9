#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/toml/toml_error.hpp"
#include "base/toml/toml_value.hpp"
#include "driver/domain/config/config_validation.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/config/toml_typing.hpp"
#include "driver/domain/errors/driver_error.hpp"

namespace bridlewick {

// Reads the root table of a TOML document into a layer record. Keys are taken in byte order,
// so of several faults the one of the first key is reported; nothing partial is returned.
ConfigReadResult<FileConfig> file_config_from_table(const base::TomlValue& root);

// A fault of a configuration's text: the driver's words for it and, when it lies at one place of
// the text, that place.
struct ConfigTextFault {
  std::string detail;
  std::optional<ConfigFilePlace> place;
};

// A TOML text to a checked layer record, or its fault: for a text or typing fault the TOML
// reader's rendering (line, column and the offending source line), for a refusal of the layer's
// validation the refusal's text alone; either with its place, a validation refusal at the table
// entry or list element that decides it.
std::expected<FileConfig, ConfigTextFault> parse_file_config(std::string_view text);

// A TOML reader's error in `text` as a place of a configuration file.
ConfigFilePlace config_file_place(const base::TomlError& error, std::string_view text);

// The byte offset of the value that `steps` lead to from `root`, as far as they lead there: a
// table's entry at its key, a list's element at its value. None when not even the first step
// leads anywhere.
std::optional<std::size_t> offset_of_steps(const base::TomlValue& root,
                                           std::span<const ConfigStep> steps);

// Reads every `bin` of the harness and variant tables as bin_reading says, `folder` being the
// folder of the file that set it, so that it names the same program wherever the driver starts
// and wherever the turn runs: a path under the home folder made `home`'s, a relative path
// `folder`'s. The refusal of a home path without a home.
std::expected<void, std::string> anchor_bins(FileConfig& config,
                                             const std::filesystem::path& folder,
                                             std::optional<std::string_view> home);

}  // namespace bridlewick
