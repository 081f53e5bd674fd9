// A member's worker configuration loaded as the harness driver will load it when the member's
// turn starts, so that what the driver would refuse then is refused before the run, against the
// file the user wrote rather than the copy composed for the run.
#include "app/member_config/worker_config_check.hpp"

#include <array>
#include <charconv>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/member_config/join_normalized.hpp"
#include "base/error/try.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/toml/toml_error.hpp"
#include "base/toml/toml_parser.hpp"
#include "driver/domain/adapters/selection/harness_selection.hpp"
#include "driver/domain/config/config_merge.hpp"
#include "driver/domain/config/config_validation.hpp"
#include "driver/domain/config/file_config_reader.hpp"
#include "driver/domain/config/resolved_settings.hpp"
#include "driver/domain/runner/settings_checks.hpp"
#include "driver/domain/runner/structured_output.hpp"
#include "driver/io/config/config_loader.hpp"
#include "judge/posture/judge_defaults.hpp"

namespace tessaloom {
namespace {

namespace de = bridlewick::driver_errors;
using bridlewick::ConfigLayer;
using bridlewick::DriverError;
using bridlewick::DriverResult;

// The label of the judge-side defaults layer, which the judging layer lays beneath a harness
// judge's configuration.
constexpr std::string_view kJudgeDefaultsSource = "judge-side defaults";

std::unexpected<AppError> refuse(std::string text) {
  return std::unexpected(config_error(std::move(text)));
}

// A refusal at a byte offset of a file's text: "{file}:{line}:{column}: {refusal}", then the line
// with a caret under the column, as the driver shows a fault of a configuration file.
std::string at_offset(std::string_view file, std::string_view text, std::size_t offset,
                      std::string refusal) {
  const base::TomlError error = base::toml_error_at(text, offset, std::move(refusal));
  std::string rendered = base::render_toml_error(error, text);
  const std::string prefix = fmt::format("line {}, column {}: ", error.line, error.column);
  if (rendered.starts_with(prefix)) rendered.erase(0, prefix.size());
  return fmt::format("{}:{}:{}: {}", file, error.line, error.column, rendered);
}

// Reads a decimal number at the front of `text` and drops it.
std::optional<std::size_t> take_number(std::string_view& text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// The driver reports a fault of a file's text as "line {}, column {}: ..."; here that reads
// "{file}:{line}:{column}: ...". None for a report that holds no position.
std::optional<std::string> with_file_position(std::string_view file, std::string_view detail) {
  std::string_view rest = detail;
  if (!rest.starts_with("line ")) return std::nullopt;
  rest.remove_prefix(5);
  const auto line = take_number(rest);
  if (!line || !rest.starts_with(", column ")) return std::nullopt;
  rest.remove_prefix(9);
  const auto column = take_number(rest);
  if (!column || !rest.starts_with(": ")) return std::nullopt;
  rest.remove_prefix(2);
  return fmt::format("{}:{}:{}: {}", file, *line, *column, rest);
}

std::optional<std::size_t> top_key_offset(std::string_view text, std::string_view key) {
  auto document = base::parse_toml(text);
  if (!document) return std::nullopt;
  const base::TomlTable* table = document->root.as_table();
  if (table == nullptr) return std::nullopt;
  for (const auto& entry : table->entries) {
    if (entry.key == key) return entry.key_span.begin;
  }
  return std::nullopt;
}

// What the driver says of one layer on its own, or the empty text when it takes it.
std::string layer_refusal(const base::TomlValue& root) {
  auto config = bridlewick::file_config_from_table(root);
  if (!config) return config.error().message;
  return bridlewick::validate_file_config(*config).value_or("");
}

void reindex(base::TomlTable& table) {
  table.index.clear();
  for (std::size_t i = 0; i < table.entries.size(); ++i)
    table.index.emplace(table.entries[i].key, i);
}

// The key that a refusal of a whole layer comes from: the first entry of `at` (within `root`)
// whose removal lifts the refusal, or changes it, narrowed to the entry within it that does so
// when it is a table. The driver's checks of a whole layer name no position; this finds the one
// the user has to change.
std::optional<std::size_t> refusing_key(base::TomlValue& root, base::TomlValue& at,
                                        const std::string& refusal) {
  if (auto* items = std::get_if<base::TomlArray>(&at.data); items != nullptr && at.is_array()) {
    // An id in a list, or one of several hook entries: the element, not the whole list.
    for (std::size_t i = 0; i < items->size(); ++i) {
      base::TomlValue taken = std::move((*items)[i]);
      items->erase(items->begin() + static_cast<std::ptrdiff_t>(i));
      const bool decides = layer_refusal(root) != refusal;
      items->insert(items->begin() + static_cast<std::ptrdiff_t>(i), std::move(taken));
      if (!decides) continue;
      if (auto inner = refusing_key(root, (*items)[i], refusal)) return inner;
      return (*items)[i].span.begin;
    }
    return std::nullopt;
  }
  base::TomlTable* table = at.as_table();
  if (table == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < table->entries.size(); ++i) {
    base::TomlEntry taken = std::move(table->entries[i]);
    table->entries.erase(table->entries.begin() + static_cast<std::ptrdiff_t>(i));
    reindex(*table);
    const bool decides = layer_refusal(root) != refusal;
    table->entries.insert(table->entries.begin() + static_cast<std::ptrdiff_t>(i),
                          std::move(taken));
    reindex(*table);
    if (!decides) continue;
    base::TomlEntry& entry = table->entries[i];
    if (auto inner = refusing_key(root, entry.value, refusal)) return inner;
    return entry.key_span.begin;
  }
  return std::nullopt;
}

std::optional<std::size_t> refusal_offset(std::string_view text, const std::string& refusal) {
  auto document = base::parse_toml(text);
  if (!document) return std::nullopt;
  return refusing_key(document->root, document->root, refusal);
}

// A fault of one file of the user's chain as the driver reports it, placed in that file: the
// driver's own position when it gives one, else the key whose removal lifts a refusal of the
// whole layer, else `fallback_key` (the key the failing step reads), else the file alone.
std::string placed_layer_error(const DriverError& error, std::string_view fallback_key,
                               std::string_view user_file, std::string_view user_text) {
  const auto* invalid = std::get_if<de::ConfigFileInvalid>(&error);
  if (invalid == nullptr) return bridlewick::fmt_driver_error(error);
  if (auto positioned = with_file_position(invalid->path, invalid->detail)) return *positioned;
  std::optional<std::string> read;
  std::string_view text = user_text;
  if (invalid->path != user_file) {
    auto file = base::read_file_utf8(invalid->path);
    if (!file) return fmt::format("{}: {}", invalid->path, invalid->detail);
    read = std::move(*file);
    text = *read;
  }
  auto offset = refusal_offset(text, invalid->detail);
  if (!offset && !fallback_key.empty()) offset = top_key_offset(text, fallback_key);
  if (!offset) return fmt::format("{}: {}", invalid->path, invalid->detail);
  return at_offset(invalid->path, text, *offset, invalid->detail);
}

// The settings whose values a check of the folded configuration reads, by the name the file
// gives them, each with the source of the layer that set it.
using SourceOf = const std::optional<std::string>& (*)(const bridlewick::ResolvedSettings&);
struct NamedSource {
  std::string_view key;
  SourceOf source;
};
using Settings = bridlewick::ResolvedSettings;
using Source = const std::optional<std::string>&;
constexpr std::array<NamedSource, 10> kSources{{
    {"harnesses", [](const Settings& s) -> Source { return s.harnesses.source; }},
    {"all", [](const Settings& s) -> Source { return s.all.source; }},
    {"exclude", [](const Settings& s) -> Source { return s.exclude.source; }},
    {"mode", [](const Settings& s) -> Source { return s.mode.source; }},
    {"bypass", [](const Settings& s) -> Source { return s.bypass.source; }},
    {"timeout", [](const Settings& s) -> Source { return s.timeout.source; }},
    {"reasoning", [](const Settings& s) -> Source { return s.reasoning.source; }},
    {"run_mode", [](const Settings& s) -> Source { return s.run_mode.source; }},
    {"models", [](const Settings& s) -> Source { return s.models.source; }},
    {"schema_file", [](const Settings& s) -> Source { return s.schema_file.source; }},
}};

const std::optional<std::string>* source_of(const bridlewick::ResolvedSettings& settings,
                                            std::string_view key) {
  for (const auto& named : kSources) {
    if (named.key == key) return &named.source(settings);
  }
  return nullptr;
}

// One configuration as the run reads it: its layers folded, with what a refusal is placed by.
struct Folded {
  std::string user_file;       // the document the graph names, as the user knows it
  std::string_view user_text;  // its text
  std::string composed;        // the label of the composed copy's layer
  bridlewick::FileConfig config;
  bridlewick::ResolvedSettings settings;
};

// A refusal of the folded configuration, placed at the first of `keys` that some layer sets:
// in the user's file (or the file of its chain that sets it) at that key's line; where the
// composition set it from the graph, named so; from the environment or the judge-side defaults,
// named so. Without any of them set, the user's file alone.
std::string placed_setting_refusal(const Folded& folded, std::span<const std::string_view> keys,
                                   const std::string& refusal) {
  for (const std::string_view key : keys) {
    const std::optional<std::string>* source = source_of(folded.settings, key);
    if (source == nullptr || !source->has_value()) continue;
    const std::string& label = **source;
    if (label == bridlewick::kEnvironmentSource) {
      return fmt::format("{}: the `BRIDLEWICK_*` variables of the environment set `{}`: {}",
                         folded.user_file, key, refusal);
    }
    if (label == kJudgeDefaultsSource) {
      return fmt::format(
          "{}: a harness judge's turns run in the judging layer's default `mode = \"read-only\"` "
          "unless its configuration sets `mode`: {}",
          folded.user_file, refusal);
    }
    if (label == folded.composed) {
      if (auto offset = top_key_offset(folded.user_text, key)) {
        return at_offset(folded.user_file, folded.user_text, *offset, refusal);
      }
      return fmt::format("{}: `{}` as the graph sets it for this member: {}", folded.user_file, key,
                         refusal);
    }
    auto text = base::read_file_utf8(label);
    if (!text) break;
    if (auto offset = top_key_offset(*text, key)) return at_offset(label, *text, *offset, refusal);
    return fmt::format("{}: {}", label, refusal);
  }
  return fmt::format("{}: {}", folded.user_file, refusal);
}

// What the checks of the folded configuration read besides it.
struct CheckedTurn {
  const bridlewick::RunShape& shape;
  const bridlewick::FileConfig& config;
};

// The schema a harness member's answer is held to is read when its turn starts; one that cannot
// be read or compiled fails the turn. A relative one is read against the member's worktree,
// which this check does not look at.
DriverResult<void> check_schema(const CheckedTurn& turn) {
  if (!turn.config.schema_file || !turn.config.schema_file->starts_with('/')) return {};
  auto text = base::read_file(*turn.config.schema_file);
  if (!text) return std::unexpected(de::SchemaFileRead{*turn.config.schema_file, text.error()});
  if (auto compiled = bridlewick::compile_answer_schema(*text); !compiled) {
    return std::unexpected(de::InvalidSchema{std::move(compiled.error())});
  }
  return {};
}

// The driver's checks of a turn's settings that a worker configuration alone decides, in the
// driver's order, each with the settings a refusal is placed at.
struct SettingsCheck {
  std::array<std::string_view, 2> keys;
  bool harness_member_only;
  DriverResult<void> (*check)(const CheckedTurn&);
};
constexpr std::array<SettingsCheck, 6> kSettingsChecks{{
    {{"models", "run_mode"},
     true,
     [](const CheckedTurn& t) { return bridlewick::validate_multi_model(t.shape); }},
    {{"run_mode", "harnesses"},
     true,
     [](const CheckedTurn& t) { return bridlewick::validate_stream(t.shape); }},
    {{"mode", "bypass"},
     false,
     [](const CheckedTurn& t) { return bridlewick::validate_mode(t.shape); }},
    {{"timeout", ""},
     false,
     [](const CheckedTurn& t) { return bridlewick::validate_timeout(t.shape); }},
    {{"reasoning", ""},
     false,
     [](const CheckedTurn& t) { return bridlewick::validate_reasoning(t.shape, t.config); }},
    {{"schema_file", ""}, true, check_schema},
}};

// The layers the run reads for `file`: the composed copy with its chain and the environment
// layer, as the driver collects them for an explicit configuration file, and for a harness
// judge the judge-side defaults beneath them.
AppResult<std::vector<ConfigLayer>> run_layers(const WorkerConfigFile& file, const EnvView& env,
                                               const std::string& user_file) {
  bridlewick::ConfigSearch search;
  search.env = [&env](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  search.warn = [](const std::string&) {};
  auto layers = bridlewick::collect_config_layers({file.path}, false, ".", search);
  if (!layers) {
    // A `BRIDLEWICK_*` variable the driver cannot read is the environment's fault, not the file's.
    if (std::holds_alternative<de::EnvOverrideInvalid>(layers.error())) {
      return refuse(bridlewick::fmt_driver_error(layers.error()));
    }
    return refuse(fmt::format("{} as this member's run composes it: {}", user_file,
                              bridlewick::fmt_driver_error(layers.error())));
  }
  if (file.side == WorkerSide::harness_judge) {
    auto defaults = bridlewick::parse_config_layer(std::string(kJudgeDefaultsSource),
                                                   vantorel::kJudgeDefaultsContent);
    if (!defaults) return refuse(bridlewick::fmt_driver_error(defaults.error()));
    layers->insert(layers->begin(),
                   ConfigLayer{std::string(kJudgeDefaultsSource), std::move(*defaults)});
  }
  return std::move(*layers);
}

}  // namespace

AppResult<void> check_worker_config(const WorkerConfigFile& file,
                                    const std::optional<std::string>& base_dir, RefCache& cache,
                                    const EnvView& env, bool streams) {
  // The document was read while composing, so this finds it in the cache.
  auto doc = resolve_named_ref(cache, file.reference, base_dir);
  if (!doc) return refuse(std::move(doc.error()));
  const bool local = (*doc)->dir.has_value();
  const std::string user_file =
      local ? join_normalized(base_dir, file.reference) : (*doc)->resolved.origin;
  const std::string_view user_text = (*doc)->content;

  // The user's file on its own, and its chain: a fault is shown where the user wrote it, not in
  // the copy the run composes from it.
  auto record = bridlewick::parse_config_layer(user_file, user_text);
  if (!record) return refuse(placed_layer_error(record.error(), "", user_file, user_text));
  if (local) {
    if (auto chain = bridlewick::resolve_extends_chain(user_file, std::move(*record)); !chain) {
      return refuse(placed_layer_error(chain.error(), "extends", user_file, user_text));
    }
  }

  auto layers = BASE_TRY(run_layers(file, env, user_file));
  Folded folded{user_file, user_text, base::path_text(file.path), {}, {}};
  folded.settings = bridlewick::fold_config_layers(layers);
  for (ConfigLayer& layer : layers) {
    folded.config =
        bridlewick::merge_config_layer(std::move(folded.config), std::move(layer.config));
  }
  const bridlewick::FileConfig& config = folded.config;

  // The selection, as a turn that names no harness of its own makes it.
  static constexpr std::array<std::string_view, 3> kSelectionKeys{"harnesses", "all", "exclude"};
  const auto harnesses = config.harnesses.value_or(bridlewick::StringList{});
  const auto exclude = config.exclude.value_or(bridlewick::StringList{});
  const auto refuse_selection = [&](const DriverError& error) {
    return refuse(
        placed_setting_refusal(folded, kSelectionKeys, bridlewick::fmt_driver_error(error)));
  };
  if (auto declared = bridlewick::check_declared_variants(config, harnesses, exclude); !declared) {
    return refuse_selection(declared.error());
  }
  auto selection = bridlewick::resolve_selection(config.all.value_or(false), harnesses, exclude);
  if (!selection) return refuse_selection(selection.error());
  std::vector<bridlewick::Candidate> candidates;
  for (std::size_t i = 0; i < selection->identities.size(); ++i) {
    candidates.push_back(
        bridlewick::Candidate{selection->identities[i], selection->descriptors[i]});
  }

  // The turn's shape as the member's engine asks for it: one prompt, no session of its own.
  const bool harness_member = file.side == WorkerSide::harness_member;
  bridlewick::RunShape shape;
  shape.candidates = candidates;
  shape.model_count = config.models ? config.models->size() : 0;
  shape.schema_set = harness_member && config.schema_file.has_value();
  shape.run_mode_explicit = config.run_mode.has_value();
  shape.run_mode = config.run_mode.value_or(bridlewick::RunMode::Fallback);
  shape.stream = harness_member && streams;
  shape.explicit_format = config.output_format;
  shape.mode = config.mode                     ? *config.mode
               : config.bypass.value_or(false) ? bridlewick::PermissionMode::Bypass
                                               : bridlewick::PermissionMode::Default;
  shape.timeout = config.timeout;
  const CheckedTurn turn{shape, config};
  for (const SettingsCheck& row : kSettingsChecks) {
    if (row.harness_member_only && !harness_member) continue;
    if (auto checked = row.check(turn); !checked) {
      return refuse(
          placed_setting_refusal(folded, row.keys, bridlewick::fmt_driver_error(checked.error())));
    }
  }
  return {};
}

}  // namespace tessaloom
