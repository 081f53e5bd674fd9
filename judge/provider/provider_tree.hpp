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
#include "judge/command/command_kind.hpp"
#include "judge/config/resolved_config.hpp"
#include "judge/error/engine_error.hpp"
#include "judge/error/provider_error.hpp"
#include "judge/llmlint/llmlint_kind.hpp"

namespace vantorel {

struct AnyProvider;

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

// Whether a judge is served by command providers only: a command provider, or a split provider
// whose every judge is (an empty panel included). Takes each judge's lock in turn.
bool is_command_provider(const PanelJudge& judge);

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
