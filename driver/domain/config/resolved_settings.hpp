#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/domain/config/config_layer.hpp"

namespace bridlewick {

// One folded setting with the label of the layer that set it ("default" for a built-in
// default). Value and label are present together or absent together.
template <class T>
struct Sourced {
  std::optional<T> value;
  std::optional<std::string> source;

  friend bool operator==(const Sourced&, const Sourced&) = default;
};

// One folded map entry.
struct SourcedText {
  std::string value;
  std::string source;

  friend bool operator==(const SourcedText&, const SourcedText&) = default;
};

using SourcedMap = std::map<std::string, SourcedText>;

// The settings that folded harness and variant tables share, in their declaration order.
struct ResolvedSharedTable {
  Sourced<std::string> model;
  Sourced<std::string> reasoning;
  Sourced<std::string> bin;
  Sourced<StringList> args;
  std::optional<Sourced<bool>> plugins;  // only under the harness id "codex"
  Sourced<StringList> allowed_tools;
  Sourced<StringList> denied_tools;
  Sourced<TomlAny> hooks;
  Sourced<TomlAny> settings;
};

struct ResolvedVariant : ResolvedSharedTable {
  Sourced<std::string> env_file;
  SourcedMap env_from;
  Sourced<StringList> unset_env;
  SourcedMap env;
};

struct ResolvedHarness : ResolvedSharedTable {
  SourcedMap env;
  std::map<std::string, ResolvedVariant> variant;
};

inline constexpr std::string_view kResolvedSchemaVersion = "0.11";

// The driver's settings folded from all layers, each value with where it came from.
struct ResolvedSettings {
  std::vector<std::string> sources;
  Sourced<bool> all;
  Sourced<StringList> harnesses;
  Sourced<StringList> exclude;
  Sourced<std::string> model;
  Sourced<StringList> models;
  Sourced<std::string> system;
  Sourced<std::string> reasoning;
  Sourced<bool> bypass;
  Sourced<PermissionMode> mode;
  Sourced<std::uint64_t> timeout;
  Sourced<OutputFormat> output_format;
  Sourced<bool> stream;
  Sourced<std::string> schema_file;
  Sourced<std::uint32_t> schema_max_retries;
  Sourced<std::uint32_t> server_overloaded_max_retries;
  Sourced<std::uint64_t> max_parallel;
  Sourced<RunMode> run_mode;
  Sourced<bool> require_available;
  Sourced<bool> history;
  Sourced<std::string> history_dir;
  Sourced<std::string> history_pointer_file;
  SourcedMap history_labels;
  Sourced<StringList> allowed_tools;
  Sourced<StringList> denied_tools;
  Sourced<std::vector<HookEntry>> hooks;
  SourcedMap env;
  std::map<std::string, ResolvedHarness> harness;
  std::string schema_version = std::string(kResolvedSchemaVersion);
};

// Folds the layers, lowest precedence first; never fails and may take an empty list.
ResolvedSettings fold_config_layers(const std::vector<ConfigLayer>& layers);

// Every (variant name, table) under `[harness.<id>]`, layer by layer in layer order, names in
// byte order within a layer; a name set in several layers comes once per layer.
std::vector<std::pair<std::string, const VariantConfig*>> harness_variant_entries(
    const std::vector<ConfigLayer>& layers, std::string_view id);

}  // namespace bridlewick
