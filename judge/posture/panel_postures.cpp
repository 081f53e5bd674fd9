// The panel posture check of validation: judges of one panel run at the same time against one
// worktree, so one that may write races the others.
#include "judge/posture/panel_postures.hpp"

#include <fmt/format.h>

#include "judge/posture/judge_defaults.hpp"
#include "judge/posture/judge_posture.hpp"

namespace vantorel {
namespace {

// The mode a panel judge would run under, or none when it cannot be told.
std::optional<HarnessPosture> panel_judge_posture(const ResolvedProvider::Bridlewick& judge,
                                                  const std::filesystem::path& directory,
                                                  const JudgeEnvironment& env) {
  // Walks a resolved provider tree and stops at the first split whose judges could change the
  // shared worktree. For a `bridlewick` judge the helper builds the file list with
  // `write_judge_defaults`, folds it with `read_judge_harness_config` and hands back the mode with
  // its source. `check_panel_postures` recurses into the skill runner and the judges before it
  // looks at the split's own panel. Looking up a posture also writes the defaults file, so the
  // check is not free of side effects.
  const std::optional<std::string> config_file =
      judge.judge_config ? judge.judge_config : judge_config_in_current_dir();
  auto files = write_judge_defaults(config_file, directory, env);
  if (!files) return std::nullopt;
  auto harness = read_judge_harness_config(*files, directory, env);
  if (!harness) return std::nullopt;
  return std::move(*harness);
}

}  // namespace

std::expected<void, EngineError> check_panel_postures(const ResolvedProvider& provider,
                                                      const std::filesystem::path& directory,
                                                      const JudgeEnvironment& env) {
  const auto* split = std::get_if<ResolvedProvider::Split>(&provider.value);
  if (split == nullptr) return {};
  // The recursion comes before the exemption below, so `allow_writable_judges` on an outer split
  // does not excuse a split nested inside it.
  if (auto skill = check_panel_postures(*split->skill, directory, env); !skill) return skill;
  for (const ResolvedJudge& judge : split->judges) {
    if (auto nested = check_panel_postures(judge.provider, directory, env); !nested) return nested;
  }
  // The size counts judges of all kinds: one `bridlewick` judge beside one of another kind is a
  // panel of two and gets checked.
  if (split->allow_writable_judges || split->judges.size() == 1) return {};
  for (const ResolvedJudge& judge : split->judges) {
    const auto* bridlewick = std::get_if<ResolvedProvider::Bridlewick>(&judge.provider.value);
    // A judge that is itself a split is skipped here too, having been checked by the recursion
    // above.
    if (bridlewick == nullptr) continue;
    auto posture = panel_judge_posture(*bridlewick, directory, env);
    if (!posture || is_read_only_mode(posture->mode)) continue;
    // The first writable judge in panel order ends the check, so a second one is reported after
    // the first has been dealt with.
    return std::unexpected(EngineError::configuration(fmt::format(
        "judge `{}` runs in the writable `{}` mode (set by `{}`) in a panel of {} judges: panel "
        "judges run at the same time against one worktree, so a judge that can change it races "
        "the others and changes the tree the worker continues from. Give it a read-only mode, run "
        "it as the only judge, or set `allow_writable_judges: true` on the split to accept that",
        judge.label, posture->mode, posture->source, split->judges.size())));
  }
  return {};
}

}  // namespace vantorel
