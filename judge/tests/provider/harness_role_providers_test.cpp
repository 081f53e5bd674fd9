// The driver-backed and llmlint kinds as the engine sees them: built by the default factories
// and asked through the provider interface, against a stand-in llmlint child.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "judge/panel/provider_tree_runtime.hpp"
#include "judge/provider/provider_factories.hpp"

namespace vantorel {
namespace {

using base::testing::TempDir;
using base::testing::write_file_text;

// Answers the version probe, then fails every lint with a two-line report.
constexpr std::string_view kStandInLlmlint = R"(#!/bin/sh
case "$1" in
  --version) echo "0.4.3" ;;
  lint) echo "2 problems found"; echo "a.cpp:1: unused variable"; exit 1 ;;
  *) exit 2 ;;
esac
)";

// A freshly built provider of this kind has run no turn, so its records, turn state and labelled
// events must be empty rather than left unset or failing.
TEST(HarnessRoleProviders, TheDefaultFactoriesBuildTheDriverKind) {
  auto built = build_running_provider(ResolvedProvider{ResolvedProvider::Bridlewick{}},
                                      ProviderFactories{}, nullptr);
  // The assertion has to come before the double dereference below, which is valid only when the
  // build succeeded.
  ASSERT_TRUE(built) << fmt_engine_error(built.error());
  Provider& provider = **built;
  EXPECT_FALSE(provider.is_command_only());
  EXPECT_EQ(provider.worker_turn_control(), std::nullopt);
  EXPECT_TRUE(provider.turn_records().empty());
  EXPECT_EQ(provider.take_turn_state(), std::nullopt);
  EXPECT_TRUE(provider.take_labelled_events().empty());
}

TEST(HarnessRoleProviders, AnLlmlintJudgeLintsTheWorktreeAndRecordsItsRun) {
  TempDir dir;
  const auto bin = dir.path() / "llmlint";
  write_file_text(bin, kStandInLlmlint);
  // The script is started as a program, so it needs the execute permission before the provider is
  // built, because building already runs it for the version probe.
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);

  ResolvedLlmlint lint;
  lint.bin = bin.string();
  auto built =
      build_running_provider(ResolvedProvider{lint}, ProviderFactories{}, nullptr);  // probes
  ASSERT_TRUE(built) << fmt_engine_error(built.error());
  Provider& provider = **built;
  // Scope and label are set before the judgement so that the turn state it leaves carries them: s
  // comes back as the session and lint as the judge.
  provider.set_history_scope(HistoryScope{"s", "lint"});
  provider.set_label("lint");

  const Conversation conversation = {{MessageRole::user, "fix it", {}},
                                     {MessageRole::assistant, "done", {}}};
  // The worktree in the evidence is what makes this call servable; the last refusal case below
  // asks the same question without it.
  auto verdict = provider.judge_with_evidence(JudgeQuery{"is it clean"}, conversation,
                                              EvidenceContext{dir.path().string(), {}, {}});
  // The script exits with 1, yet that is a negative verdict and not a provider error. Only the
  // first line of its two-line report becomes the reason.
  ASSERT_TRUE(verdict) << fmt_provider_error(verdict.error());
  EXPECT_EQ(verdict->value, JudgeValue{false});
  EXPECT_EQ(verdict->reason, "2 problems found");

  const std::vector<TurnRecord> records = provider.turn_records();
  // Stops the test here if the count is off, since records[0] is read next.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].side, TurnSide::judge);
  EXPECT_TRUE(records[0].attribution.tool_ms);
  // Only the lint run is recorded; the version probe made during the build does not appear among
  // the provider's process records.
  ASSERT_EQ(provider.process_records().size(), 1u);
  EXPECT_TRUE(provider.process_records()[0].judge_side);
  auto state = provider.take_turn_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->labels, (std::map<std::string, std::string>{
                               {"judge", "lint"}, {"session", "s"}, {"turn", "1"}}));
  // Taking the turn state hands it over and clears it, so a second take finds nothing until
  // another turn has run.
  EXPECT_EQ(provider.take_turn_state(), std::nullopt);

  // Without a tree to lint, or for a role or a query it does not serve, it refuses before
  // running anything.
  const auto refusal = [](std::string_view what) {
    return ProviderError::invalid(
        "an llmlint judge " + std::string(what) +
        "; it takes part only in the per-turn supervisor decision and boolean judgements, as one "
        "judge of a `SplitProvider` panel");
  };
  // A numeric query with a range from 0 to 10, which this judge must turn down because its lint
  // yields only pass or fail.
  const JudgeQuery numeric{"how clean", JudgeKind::numeric, std::pair{0.0, 10.0}};
  const EvidenceContext evidence{dir.path().string(), {}, {}};
  // The generic parameter lets one callback serve both the stop and the observe calls. It never
  // asks for a stop, so it cannot be the cause of an early end.
  const auto never_stop = [](const auto&) { return false; };
  struct Case {
    const char* what;
    ProviderError error;
    ProviderError expected;
  };
  // The calls run while this array is being filled, each on the provider that has already judged
  // once. Taking error() presumes that the call failed.
  const Case cases[] = {
      {"respond", provider.respond(Skill{}, conversation, std::nullopt).error(),
       refusal("runs no agent turn")},
      {"respond_with_stop",
       provider.respond_with_stop(Skill{}, conversation, std::nullopt, never_stop).error(),
       refusal("runs no agent turn")},
      {"respond_observed",
       provider.respond_observed(Skill{}, conversation, std::nullopt, never_stop).error(),
       refusal("runs no agent turn")},
      {"play_user", provider.play_user("a tester", conversation, std::nullopt).error(),
       refusal("cannot play the simulated user")},
      {"assess", provider.assess("why", conversation).error(), refusal("writes no assessment")},
      {"assess_with_evidence", provider.assess_with_evidence("why", conversation, evidence).error(),
       refusal("writes no assessment")},
      {"judge, numeric", provider.judge(numeric, conversation).error(),
       refusal("scores no number")},
      {"judge_with_evidence, numeric",
       provider.judge_with_evidence(numeric, conversation, evidence).error(),
       refusal("scores no number")},
      {"judge without a worktree", provider.judge(JudgeQuery{"is it clean"}, conversation).error(),
       ProviderError::invalid("an llmlint judgement needs the worktree to lint "
                              "(`EvidenceContext::worktree`), and none was supplied")},
  };
  // Whole errors are compared, kind as well as text, and the case name tells which call differed.
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
  // Still the single record from the lint above, so none of the nine refused calls added a process
  // run.
  EXPECT_EQ(provider.process_records().size(), 1u);
}

}  // namespace
}  // namespace vantorel
