#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "driver/domain/config/env_layer.hpp"
#include "driver/domain/config/file_config_reader.hpp"
#include "base/toml/toml_parser.hpp"

namespace bridlewick::testing {

// Reads a TOML text into a record; the text must be valid TOML.
inline ConfigReadResult<FileConfig> read_config(std::string_view text) {
  auto document = base::parse_toml(text);
  EXPECT_TRUE(document.has_value()) << text;
  if (!document) return std::unexpected(ConfigReadError{"bad toml", std::nullopt, {}});
  return file_config_from_table(document->root);
}

// The message of a refused text, or "" when it was read.
inline std::string read_error(std::string_view text) {
  auto config = read_config(text);
  return config ? std::string() : config.error().message;
}

inline FileConfig read_ok(std::string_view text) {
  auto config = read_config(text);
  EXPECT_TRUE(config.has_value()) << text << ": " << (config ? "" : config.error().message);
  return config ? *config : FileConfig{};
}

// An environment made of a fixed table.
inline EnvSource env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace bridlewick::testing
