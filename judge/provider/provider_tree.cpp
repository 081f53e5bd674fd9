// Construction of the runtime provider tree from a validated configuration: the checks that only
// a built tree can make, the llmlint version probe, and the defaults that depend on the current
// directory.
#include "judge/provider/provider_tree.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/text/utf8.hpp"
#include "judge/config/judge_label.hpp"
#include "judge/config/provider_kind.hpp"
#include "judge/posture/judge_posture.hpp"

namespace vantorel {
namespace {

// Wraps the text as an invalid-provider error first, so that a refusal reads like a provider
// error's display. The bare `std::unexpected` converts to whichever `std::expected` the caller
// returns.
std::unexpected<EngineError> refuse(std::string text) {
  return std::unexpected(
      EngineError::configuration(fmt_provider_error(ProviderError::invalid(std::move(text)))));
}

BridlewickProvider build_bridlewick(const ResolvedProvider::Bridlewick& spec) {
  BridlewickProvider provider;
  provider.executable = spec.bin;
  for (const auto& entry : spec.mock_harness) {
    // Mock entries need an executable to go with: the first one fills in the default name when
    // `bin` is unset, and later ones find it set. With neither, `executable` stays empty for the
    // provider's factory to settle.
    if (!provider.executable) provider.executable = std::string(kBridlewickExecutable);
    provider.mock_harness.push_back(entry);
  }
  // The fallback depends on the current directory at the time of building, not at the time of a
  // later turn.
  provider.judge_config = spec.judge_config ? spec.judge_config : judge_config_in_current_dir();
  provider.instructions = spec.instructions;
  provider.stream = spec.stream;
  provider.control = spec.control;
  provider.events = spec.events;
  return provider;
}

std::expected<AnyProvider, EngineError> build_llmlint(const ResolvedProvider::Llmlint& spec,
                                                      const LlmlintProbe& probe) {
  if (base::is_blank(spec.bin)) return refuse("llmlint `bin` is empty");
  LlmlintProvider provider;
  provider.bin = spec.bin;
  // The probe runs before the other settings are copied, because `LlmlintProbe` is promised a
  // provider holding only `bin`.
  if (auto probed = probe(provider); !probed) {
    return std::unexpected(EngineError::configuration(fmt_provider_error(probed.error())));
  }
  provider.config = spec.config;
  provider.diff_base = spec.diff_base;
  provider.args = spec.args;
  return AnyProvider{std::move(provider)};
}

std::expected<AnyProvider, EngineError> build_split(const ResolvedProvider::Split& spec,
                                                    const LlmlintProbe& probe) {
  // Building recurses through `build_provider`, so either side may itself be a split. The skill
  // runner comes first, and its error hides any error of the judges.
  auto skill_runner = BASE_TRY(build_provider(*spec.skill, probe));
  auto judges = BASE_TRY(build_panel_judges(spec.judges, probe));
  if (judges.empty()) return refuse("a judge panel needs at least one judge");
  // Labels are checked only after every judge is built, so a failed probe is reported ahead of a
  // bad label.
  for (std::size_t i = 0; i < judges.size(); ++i) {
    const std::string& label = judges[i].label;
    if (!is_judge_label(label)) {
      return refuse(fmt::format("judge label `{}` is not `[A-Za-z0-9_-]+`", label));
    }
    // Each label is compared with the earlier ones only: for a, b, a the third judge (i = 2)
    // matches j = 0 and is refused. Labels need to be unique within one panel, not across nested
    // ones.
    for (std::size_t j = 0; j < i; ++j) {
      if (judges[j].label == label) {
        return refuse(fmt::format("judge label `{}` is used by more than one judge", label));
      }
    }
  }
  SplitProvider split;
  split.skill_runner = std::make_unique<AnyProvider>(std::move(skill_runner));
  split.judges = std::move(judges);
  return AnyProvider{std::move(split)};
}

}  // namespace

// The judge's lock stays held while the inner judges are visited, so locks are taken from the
// outside in. `std::mutex` is not recursive: the calling thread must not already hold this judge's
// lock.
bool is_command_provider(const PanelJudge& judge) {
  std::lock_guard lock(*judge.lock);
  const AnyProvider& provider = *judge.provider;
  if (std::holds_alternative<CommandProvider>(provider.value)) return true;
  if (const auto* split = std::get_if<SplitProvider>(&provider.value)) {
    for (const PanelJudge& inner : split->judges) {
      if (!is_command_provider(inner)) return false;
    }
    return true;
  }
  return false;
}

std::expected<AnyProvider, EngineError> build_provider(const ResolvedProvider& spec,
                                                       const LlmlintProbe& probe) {
  if (const auto* command = std::get_if<ResolvedProvider::Command>(&spec.value)) {
    if (command->command.empty()) return refuse("provider command is empty");
    return AnyProvider{CommandProvider{command->command}};
  }
  if (const auto* llmlint = std::get_if<ResolvedProvider::Llmlint>(&spec.value)) {
    return build_llmlint(*llmlint, probe);
  }
  if (const auto* split = std::get_if<ResolvedProvider::Split>(&spec.value)) {
    return build_split(*split, probe);
  }
  // What is left must be a bridlewick entry; `std::get` throws for another alternative, so a new
  // kind needs its own branch above.
  return AnyProvider{build_bridlewick(std::get<ResolvedProvider::Bridlewick>(spec.value))};
}

std::expected<std::vector<PanelJudge>, EngineError> build_panel_judges(
    const std::vector<ResolvedJudge>& judges, const LlmlintProbe& probe) {
  std::vector<PanelJudge> panel;
  panel.reserve(judges.size());
  for (const ResolvedJudge& judge : judges) {
    auto provider = BASE_TRY(build_provider(judge.provider, probe));
    // Decided by the judge's own kind; for a split, the judges inside it are not looked at.
    const bool capable = judge.provider.kind() != ProviderKind::llmlint;
    PanelJudge built;
    built.label = judge.label;
    built.kind_word = std::string(provider_kind_name(judge.provider.kind()));
    // A mutex cannot be moved, so it lives on the heap; this keeps `PanelJudge` movable into the
    // vector and on into the split.
    built.lock = std::make_unique<std::mutex>();
    built.provider = std::make_unique<AnyProvider>(std::move(provider));
    built.scores_numbers = capable;
    built.writes_assessments = capable;
    built.plays_user = capable;
    panel.push_back(std::move(built));
  }
  return panel;
}

}  // namespace vantorel
