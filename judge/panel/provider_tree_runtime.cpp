// From a built configuration tree to running providers, kind by kind.
#include "judge/panel/provider_tree_runtime.hpp"

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "judge/panel/panel_provider.hpp"

namespace vantorel {
namespace {

// Turns a built provider value into a running one by walking its variant. `build_running_provider`
// first builds the tree with a probe and hands it to `make_running_provider`, which sends a leaf
// to `make_leaf` and calls itself for the skill runner and the judges of a split. The same hook is
// passed down the whole walk, and the first error ends it with no provider returned.
template <class Settings>
std::expected<std::unique_ptr<Provider>, EngineError> make_leaf(
    std::string_view kind, const ProviderFactory<Settings>& factory, Settings settings,
    const std::shared_ptr<SpawnHook>& hook) {
  if (!factory) {
    return std::unexpected(EngineError::configuration(
        fmt::format("provider kind `{}` is not available in this build", kind)));
  }
  return factory(std::move(settings), hook);
}

}  // namespace

// Consumes `built`: settings and subtrees are moved out of it, so nothing may read a part again
// after it is handed on.
std::expected<std::unique_ptr<Provider>, EngineError> make_running_provider(
    AnyProvider built, const ProviderFactories& factories, const std::shared_ptr<SpawnHook>& hook) {
  if (auto* command = std::get_if<CommandProvider>(&built.value)) {
    return make_leaf("command", factories.command, std::move(*command), hook);
  }
  if (auto* bridlewick = std::get_if<BridlewickProvider>(&built.value)) {
    return make_leaf("bridlewick", factories.bridlewick, std::move(*bridlewick), hook);
  }
  if (auto* llmlint = std::get_if<LlmlintProvider>(&built.value)) {
    return make_leaf("llmlint", factories.llmlint, std::move(*llmlint), hook);
  }
  // The three leaf kinds have returned by now; `std::get` throws if the variant holds something
  // other than a split.
  SplitProvider& split = std::get<SplitProvider>(built.value);
  // The skill runner is made before the judges, so its error wins when both would fail.
  auto skill_runner =
      BASE_TRY(make_running_provider(std::move(*split.skill_runner), factories, hook));
  std::vector<JudgeEntry> judges;
  judges.reserve(split.judges.size());
  for (PanelJudge& judge : split.judges) {
    // A failing judge returns here, and the skill runner and earlier judges are destroyed with the
    // locals.
    auto provider = BASE_TRY(make_running_provider(std::move(*judge.provider), factories, hook));
    JudgeEntry entry;
    entry.label = std::move(judge.label);
    entry.kind = std::move(judge.kind_word);
    entry.provider = std::move(provider);
    entry.can_score_number = judge.scores_numbers;
    entry.can_assess = judge.writes_assessments;
    entry.can_play_user = judge.plays_user;
    judges.push_back(std::move(entry));
  }
  return make_panel_provider(std::move(skill_runner), std::move(judges));
}

std::expected<std::unique_ptr<Provider>, EngineError> build_running_provider(
    const ResolvedProvider& spec, const ProviderFactories& factories,
    std::shared_ptr<SpawnHook> hook) {
  const LlmlintProbe probe =
      factories.llmlint_probe
          ? factories.llmlint_probe
          : LlmlintProbe(
                [](const LlmlintProvider&) -> std::expected<void, ProviderError> { return {}; });
  AnyProvider built = BASE_TRY(build_provider(spec, probe));
  return make_running_provider(std::move(built), factories, hook);
}

}  // namespace vantorel
