#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "judge/bridge/bridge_state.hpp"
#include "judge/config/resolved_config.hpp"
#include "judge/error/engine_error.hpp"
#include "judge/error/provider_error.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

struct AnyProvider;

// The default name of the harness driver executable, and of a judge's own driver configuration
// file looked up in the current directory.
inline constexpr std::string_view kBridlewickExecutable = "bridlewick";
inline constexpr std::string_view kJudgeConfigFileName = "bridlewick.judge.toml";

// Roles served by `bridlewick run` turns. `executable` stays absent until one is chosen: by
// `bin`, by the first mock-harness entry, or when the host installs its spawn hook.
struct BridlewickProvider {
  std::optional<std::string> executable;
  std::vector<std::string> mock_harness;  // one `--mock-harness` each, in configuration order
  std::optional<std::string> judge_config;
  std::optional<std::string> instructions;
  bool stream = false;
  bool control = false;
  std::optional<bool> events;  // absent: decided per turn from the judge's posture
  SpawnState spawn;
  BridlewickState state;
};

// Roles served by an external command, one child per call: the program, then its arguments
// (never empty), and the hook and records of the children it started.
struct CommandProvider {
  std::vector<std::string> argv;
  SpawnState spawn;
};

// A judge whose verdict is one llmlint run over the worker's tree.
struct LlmlintProvider {
  std::string bin;  // as written, spaces included
  std::vector<std::string> args;
  std::optional<std::string> config;
  std::optional<std::string> diff_base;
  SpawnState spawn;
  LlmlintState state;
};

// One judge of a panel. Its provider sits behind a lock of its own because the panel runs its
// judges on threads of their own.
struct PanelJudge {
  std::string label;
  std::string kind_word;  // "bridlewick", "command", "split" or "llmlint"
  std::unique_ptr<std::mutex> lock;
  std::unique_ptr<AnyProvider> provider;
  // What the panel may ask of this judge; an llmlint judge does none of the three.
  bool scores_numbers = true;
  bool writes_assessments = true;
  bool plays_user = true;
};

// A skill runner that plays the worker, and a panel of judges (never empty, in configuration
// order).
struct SplitProvider {
  std::unique_ptr<AnyProvider> skill_runner;
  std::vector<PanelJudge> judges;
};

// The runtime provider behind the engine's provider interface; it owns everything below it.
struct AnyProvider {
  std::variant<BridlewickProvider, CommandProvider, SplitProvider, LlmlintProvider> value;
};

// "bridlewick.judge.toml" when a regular file of that name (links followed) is in the current
// directory: the judge configuration of a `bridlewick` provider that names none.
std::optional<std::string> judge_config_in_current_dir();

// Makes sure an llmlint executable answers with a version recent enough: success or the probe's
// `Provider` error (context "probe"). It gets a provider holding only `bin`.
using LlmlintProbe = std::function<std::expected<void, ProviderError>(const LlmlintProvider&)>;

// Builds the provider tree of a resolved entry, probing every llmlint judge with `probe`. Every
// failure is a configuration error whose text is a provider error's display.
std::expected<AnyProvider, EngineError> build_provider(const ResolvedProvider& spec,
                                                       const LlmlintProbe& probe);

// The judges of one split, built in order; the first failure ends the building.
std::expected<std::vector<PanelJudge>, EngineError> build_panel_judges(
    const std::vector<ResolvedJudge>& judges, const LlmlintProbe& probe);

}  // namespace vantorel
