// A member's worker configuration loaded as the harness driver will load it when the member's
// turn starts, so that what the driver would refuse then is refused before the run, against the
// file the user wrote rather than the copy composed for the run.
#include "app/member_config/worker_config_check.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/harness/harness_engine.hpp"
#include "app/member_config/join_normalized.hpp"
#include "base/error/try.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/toml/toml_error.hpp"
#include "base/toml/toml_parser.hpp"
#include "driver/domain/config/config_merge.hpp"
#include "driver/domain/config/config_validation.hpp"
#include "driver/domain/config/file_config_reader.hpp"
#include "driver/domain/config/resolved_settings.hpp"
#include "driver/domain/runner/settings_keys.hpp"
#include "driver/io/config/config_loader.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "judge/bridge/session_ladder.hpp"
#include "judge/bridge/turn_settings.hpp"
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

// A refusal at a place of a file: "{file}:{line}:{column}: {refusal}", then the line with a caret
// under the column, as the driver shows a fault of a configuration file.
std::string at_place(std::string_view file, const bridlewick::ConfigFilePlace& place) {
  return fmt::format("{}:{}:{}: {}{}", file, place.line, place.column, place.message,
                     place.excerpt);
}

std::string at_offset(std::string_view file, std::string_view text, std::size_t offset,
                      std::string refusal) {
  return at_place(file, bridlewick::config_file_place(
                            base::toml_error_at(text, offset, std::move(refusal)), text));
}

std::optional<std::size_t> top_key_offset(std::string_view text, std::string_view key) {
  auto document = base::parse_toml(text);
  if (!document) return std::nullopt;
  const std::array<bridlewick::ConfigStep, 1> steps{std::string(key)};
  return bridlewick::offset_of_steps(document->root, steps);
}

// A fault of one file of the user's chain as the driver reports it, placed in that file: at the
// place the driver gives, else at `fallback_key` (the key the failing step reads), else the file
// alone.
std::string placed_layer_error(const DriverError& error, std::string_view fallback_key,
                               std::string_view user_file, std::string_view user_text) {
  const auto* invalid = std::get_if<de::ConfigFileInvalid>(&error);
  if (invalid == nullptr) return bridlewick::fmt_driver_error(error);
  if (invalid->place) return at_place(invalid->path, *invalid->place);
  if (fallback_key.empty()) return fmt::format("{}: {}", invalid->path, invalid->detail);
  std::optional<std::string> read;
  std::string_view text = user_text;
  if (invalid->path != user_file) {
    auto file = base::read_file_utf8(invalid->path);
    if (!file) return fmt::format("{}: {}", invalid->path, invalid->detail);
    read = std::move(*file);
    text = *read;
  }
  const auto offset = top_key_offset(text, fallback_key);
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
constexpr std::array<NamedSource, 12> kSources{{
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
    {"stream", [](const Settings& s) -> Source { return s.stream.source; }},
    {"output_format", [](const Settings& s) -> Source { return s.output_format.source; }},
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

// The session a checked turn names; its store is the member's scratch folder, which holds no
// record, so the turn is checked as the first of a new session, as a run's first turn is.
constexpr std::string_view kCheckedSession = "validate";
// The prompt of a checked turn, which no check reads.
constexpr std::string_view kCheckedPrompt = "validate: no turn is run";

// One kind of turn a worker configuration serves, as its engine asks the driver for it: the
// attempt it starts from and the request of each attempt (only a turn with a session climbs from
// one attempt to the next, as the judging layer does when the driver refuses control or a
// session).
struct TurnKind {
  vantorel::SessionAttempt first;
  std::function<bridlewick::RunRequest(vantorel::SessionAttempt)> request_of;
};

std::optional<std::string> session_of(vantorel::SessionAttempt rung) {
  if (rung == vantorel::SessionAttempt::no_session) return std::nullopt;
  return std::string(kCheckedSession);
}

// The kinds of turn of the side `file` serves, each request built by the code that builds the
// run's: a harness member's one turn; a judge member's worker turns (its `stream`, a session and
// its `control`); a harness judge's supervisor turns (a session and its `control`, never
// streamed) and its judging turns (neither).
std::vector<TurnKind> turn_kinds(const WorkerConfigFile& file) {
  const WorkerTurns turns = file.turns;
  const std::string prompt(kCheckedPrompt);
  // The member's scratch folder stands for the folder the turns run in and for the session
  // store: a session's record is filed under an absolute folder.
  std::error_code ec;
  const std::string store = base::path_text(std::filesystem::absolute(file.path.parent_path(), ec));
  const auto with_store = [store](bridlewick::RunRequest request) {
    if (request.session) request.session_dir = store;
    return request;
  };
  switch (file.side) {
    case WorkerSide::harness_member: {
      HarnessLaunch launch;
      launch.config_file = file.path;
      launch.worktree = store;
      launch.no_stream = !turns.stream;
      return {{vantorel::SessionAttempt::no_session, [launch, prompt](vantorel::SessionAttempt) {
                 return harness_member_request(launch, prompt);
               }}};
    }
    case WorkerSide::judge_worker:
      return {{vantorel::first_session_attempt(true, turns.control),
               [=](vantorel::SessionAttempt rung) {
                 return with_store(
                     vantorel::build_bridlewick_request(vantorel::build_agent_turn_settings(
                         "", store, session_of(rung), turns.stream,
                         rung == vantorel::SessionAttempt::controlled, prompt)));
               }}};
    case WorkerSide::harness_judge: {
      vantorel::JudgeTurnContext context;
      context.config_files = {base::path_text(file.path)};
      context.cwd = store;
      context.prompt = prompt;
      const auto judge_turn = [=](vantorel::SessionAttempt rung) {
        return with_store(vantorel::build_bridlewick_request(vantorel::build_judge_turn_settings(
            context, session_of(rung), rung == vantorel::SessionAttempt::controlled)));
      };
      return {{vantorel::first_session_attempt(true, turns.control), judge_turn},
              {vantorel::SessionAttempt::no_session, judge_turn}};
    }
  }
  return {};
}

// The driver's refusal of a kind of turn over the folded configuration: that of the attempt
// which ends the turn, after every refusal the judging layer answers with a further attempt;
// none when an attempt passes the driver's checks.
std::optional<DriverError> turn_refusal(const TurnKind& kind,
                                        const bridlewick::FileConfig& config) {
  bridlewick::SettingsCheckOptions options;
  // The run stands in the member's folder, which this check does not look at.
  options.read_relative_schema = false;
  options.warn = [](const std::string&) {};
  vantorel::TurnControlSlot slot{"agent"};
  const vantorel::WarningLine quiet = [](const std::string&) {};
  const vantorel::SessionLadder ladder{slot, ".", quiet, ""};
  std::optional<DriverError> refusal;
  const auto ended = vantorel::climb_session_ladder(
      ladder, kind.first,
      [&](vantorel::SessionAttempt rung) -> std::expected<void, vantorel::ProviderError> {
        auto checked = bridlewick::check_run_request(kind.request_of(rung), config, options);
        if (checked) return {};
        refusal = std::move(checked.error());
        // The judging layer reads the driver's refusal as the text it prints.
        return std::unexpected(vantorel::ProviderError::provider(
            "respond", bridlewick::fmt_driver_error(*refusal), std::nullopt));
      });
  if (ended) return std::nullopt;
  return refusal;
}

// What the driver reads from the environment of the members' turns.
bridlewick::EnvSource env_source(const EnvView& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// The layers the run reads for `file`: the composed copy with its chain and the environment
// layer, as the driver collects them for an explicit configuration file, and for a harness
// judge the judge-side defaults beneath them.
AppResult<std::vector<ConfigLayer>> run_layers(const WorkerConfigFile& file, const EnvView& env,
                                               const std::string& user_file) {
  bridlewick::ConfigSearch search;
  search.env = env_source(env);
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
                                    const EnvView& env) {
  // The document was read while composing, so this finds it in the cache.
  auto doc = resolve_named_ref(cache, file.reference, base_dir);
  if (!doc) return refuse(std::move(doc.error()));
  const bool local = (*doc)->dir.has_value();
  const std::string user_file =
      local ? join_normalized(base_dir, file.reference) : (*doc)->resolved.origin;
  const std::string_view user_text = (*doc)->content;

  // The user's file on its own, and its chain: a fault is shown where the user wrote it, not in
  // the copy the run composes from it.
  const bridlewick::EnvSource read_env = env_source(env);
  auto record = bridlewick::parse_config_layer(user_file, user_text, read_env);
  if (!record) return refuse(placed_layer_error(record.error(), "", user_file, user_text));
  if (local) {
    if (auto chain = bridlewick::resolve_extends_chain(user_file, std::move(*record), read_env);
        !chain) {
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
  for (const TurnKind& kind : turn_kinds(file)) {
    auto refusal = turn_refusal(kind, folded.config);
    if (!refusal) continue;
    std::string text = bridlewick::fmt_driver_error(*refusal);
    // A judge member's worker streams because the graph says so, which its file does not show.
    if (std::holds_alternative<de::InvalidStream>(*refusal) &&
        file.side == WorkerSide::judge_worker && file.turns.stream &&
        !folded.config.stream.value_or(false)) {
      text +=
          " This member's worker turns stream as its `agent.stream` asks (true unless the graph "
          "says false).";
    }
    return refuse(
        placed_setting_refusal(folded, bridlewick::settings_keys_of(*refusal), std::move(text)));
  }
  return {};
}

}  // namespace tessaloom
