#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/config/config_enums.hpp"
#include "base/toml/toml_value.hpp"
#include "driver/domain/names/history_labels.hpp"

namespace bridlewick {

// A TOML value carried whole (a harness's own `hooks` or `settings`). Two are equal when they
// hold the same data, whatever their spans, paths or written form (inline or standard table).
struct TomlAny {
  base::TomlValue value;

  friend bool operator==(const TomlAny& a, const TomlAny& b);
};

bool toml_values_equal(const base::TomlValue& a, const base::TomlValue& b);


using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// One `[[hooks]]` entry: carried unchanged apart from the checks on `command` and `harnesses`.
struct HookEntry {
  std::string command;
  std::optional<std::string> matcher;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> plugin_name;
  std::optional<StringList> harnesses;

  friend bool operator==(const HookEntry&, const HookEntry&) = default;
};

// The keys that harness and variant tables share, in their declaration order.
struct SharedTableConfig {
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<std::string> bin;
  std::optional<StringList> args;
  std::optional<bool> plugins;
  std::optional<StringList> allowed_tools;
  std::optional<StringList> denied_tools;
  std::optional<TomlAny> hooks;
  std::optional<TomlAny> settings;
  StringMap env;

  friend bool operator==(const SharedTableConfig&, const SharedTableConfig&) = default;
};

// `[harness.<id>.variant.<name>]`.
struct VariantConfig : SharedTableConfig {
  std::optional<std::string> env_file;
  StringMap env_from;
  StringList unset_env;

  friend bool operator==(const VariantConfig&, const VariantConfig&) = default;
};

// `[harness.<id>]`.
struct HarnessConfig : SharedTableConfig {
  std::map<std::string, VariantConfig> variant;

  friend bool operator==(const HarnessConfig&, const HarnessConfig&) = default;
};

// One configuration layer: values only, no defaults. Every optional tells "unset" apart from
// every value, an empty list included; `env` and `harness` are plain maps.
struct FileConfig {
  std::optional<std::filesystem::path> extends;
  std::optional<bool> all;
  std::optional<StringList> harnesses;
  std::optional<StringList> exclude;
  std::optional<std::string> model;
  std::optional<StringList> models;
  std::optional<std::string> system;
  std::optional<std::string> reasoning;
  std::optional<bool> bypass;
  std::optional<PermissionMode> mode;
  std::optional<std::uint64_t> timeout;
  std::optional<OutputFormat> output_format;
  std::optional<bool> stream;
  std::optional<std::string> schema_file;
  std::optional<std::uint32_t> schema_max_retries;
  std::optional<std::uint32_t> server_overloaded_max_retries;
  std::optional<std::uint64_t> max_parallel;
  std::optional<RunMode> run_mode;
  std::optional<bool> require_available;
  std::optional<bool> history;
  std::optional<std::string> history_dir;
  std::optional<std::string> history_pointer_file;
  std::optional<HistoryLabels> history_labels;
  std::optional<StringList> allowed_tools;
  std::optional<StringList> denied_tools;
  std::optional<std::vector<HookEntry>> hooks;
  StringMap env;
  std::map<std::string, HarnessConfig> harness;

  friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

// The keys of each table in declaration order: the order of unknown-key messages and of the
// positional form.
inline constexpr std::array<std::string_view, 28> kFileConfigKeys = {
    "extends",
    "all",
    "harnesses",
    "exclude",
    "model",
    "models",
    "system",
    "reasoning",
    "bypass",
    "mode",
    "timeout",
    "output_format",
    "stream",
    "schema_file",
    "schema_max_retries",
    "server_overloaded_max_retries",
    "max_parallel",
    "run_mode",
    "require_available",
    "history",
    "history_dir",
    "history_pointer_file",
    "history_labels",
    "allowed_tools",
    "denied_tools",
    "hooks",
    "env",
    "harness"};

inline constexpr std::array<std::string_view, 11> kHarnessConfigKeys = {
    "model",        "reasoning", "bin",      "args", "plugins", "allowed_tools",
    "denied_tools", "hooks",     "settings", "env",  "variant"};

inline constexpr std::array<std::string_view, 13> kVariantConfigKeys = {
    "model", "reasoning", "bin", "args",     "plugins",  "allowed_tools", "denied_tools",
    "hooks", "settings",  "env", "env_file", "env_from", "unset_env"};

inline constexpr std::array<std::string_view, 5> kHookEntryKeys = {"command", "matcher", "timeout",
                                                                   "plugin_name", "harnesses"};

// Field-by-field equality over all 28 keys; used with the empty record `FileConfig{}`.
inline bool file_config_is_empty(const FileConfig& a, const FileConfig& b) {
  return a == b;
}

}  // namespace bridlewick
