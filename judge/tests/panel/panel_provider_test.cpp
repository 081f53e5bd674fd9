/*
 * Checks the provider that puts a skill runner and a panel of judges behind one provider
 * interface. The fakes share script objects with the test, which queues replies or sets state in a
 * script, calls the split, and then reads from the script what reached the fake. Worker turns go
 * to the skill runner, judging and supervising go to the judges able to do them, and their answers
 * come back merged in panel order. Supervising also leaves decision records, which stay until they
 * are taken.
 */
#include "judge/panel/panel_provider.hpp"

#include <gtest/gtest.h>

#include "judge/testing/fake_provider.hpp"

namespace vantorel {
namespace {

using testing::FakeScript;
using testing::make_fake_provider;

using Scripts = std::vector<std::shared_ptr<FakeScript>>;
using Labels = std::vector<std::pair<std::string, std::string>>;

// A split over a fake skill runner and one fake judge per label; an "llmlint" kind gets none of
// the three capabilities.
struct Panel {
  // Shared with the fake provider that make_panel_provider takes over, so a test can still change
  // and read the script after the hand-over.
  std::shared_ptr<FakeScript> skill = std::make_shared<FakeScript>();
  Scripts judges;
  std::unique_ptr<Provider> provider;

  explicit Panel(const Labels& labels_and_kinds) {
    std::vector<JudgeEntry> entries;
    for (const auto& [label, kind] : labels_and_kinds) {
      judges.push_back(std::make_shared<FakeScript>());
      JudgeEntry entry;
      entry.label = label;
      entry.kind = kind;
      entry.provider = make_fake_provider(judges.back());
      const bool capable = kind != "llmlint";
      entry.can_score_number = entry.can_assess = entry.can_play_user = capable;
      entries.push_back(std::move(entry));
    }
    provider = make_panel_provider(make_fake_provider(skill), std::move(entries));
  }
};

const Conversation kConversation = {{MessageRole::user, "Fix it.", {}},
                                    {MessageRole::assistant, "Fixed.", {}}};
const Skill kSkill{"agent", "/work", "Be brief."};

TurnRecord record(std::optional<std::string> label) {
  TurnRecord r;
  r.side = TurnSide::judge;
  r.judge_label = std::move(label);
  return r;
}

// Turns are listed with the skill runner first, then the judges in panel order: 1 + 1 + 2 = 4. In
// a panel of two, the judge's label replaces the one a turn came with, so own becomes a, while the
// worker turn stays unlabelled. Control of the supervisor turn comes from the first judge, not the
// second.
TEST(PanelProvider, BookkeepingReachesTheSkillRunnerAndEveryJudge) {
  Panel panel(Labels{{"a", "bridlewick"}, {"b", "bridlewick"}});
  panel.skill->turns = {TurnRecord{TurnSide::worker}};
  panel.judges[0]->turns = {record("own")};
  panel.judges[1]->turns = {record(std::nullopt), record(std::nullopt)};
  panel.judges[1]->processes = {ProcessRecord{"judge", "sh"}};
  panel.skill->worker_control = TurnControl{TurnControl::Unavailable{"skill"}};
  panel.judges[0]->supervisor_control = TurnControl{TurnControl::Unavailable{"first"}};
  panel.judges[1]->supervisor_control = TurnControl{TurnControl::Unavailable{"second"}};
  Provider& split = *panel.provider;

  const auto turns = split.turn_records();
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[0].judge_label, std::nullopt);
  EXPECT_EQ(turns[1].judge_label, "a");
  EXPECT_EQ(turns[2].judge_label, "b");
  EXPECT_EQ(turns[3].judge_label, "b");
  // Reading the process records does not use them up: the second call still finds the entry.
  ASSERT_EQ(split.process_records().size(), 1u);
  EXPECT_EQ(split.process_records()[0].judge_label, "b");
  EXPECT_EQ(split.worker_turn_control(), panel.skill->worker_control);
  EXPECT_EQ(split.supervisor_turn_control(), panel.judges[0]->supervisor_control);

  // The skill runner gets the scope as given, while a judge gets its label added to it. Clearing
  // the scope must reach the judges too, or they would stay in the old one.
  split.set_history_scope(HistoryScope{"s"});
  EXPECT_EQ(panel.skill->scope, HistoryScope{"s"});
  EXPECT_EQ(panel.judges[0]->scope, (HistoryScope{"s", "a"}));
  EXPECT_EQ(panel.judges[1]->scope, (HistoryScope{"s", "b"}));
  split.set_history_scope(std::nullopt);
  EXPECT_EQ(panel.judges[1]->scope, std::nullopt);

  // A label set on the split stops there; the panel labels its judges itself when it asks them.
  split.set_label("ignored");
  EXPECT_EQ(panel.judges[0]->label, std::nullopt);
  EXPECT_EQ(split.take_turn_state(), std::nullopt);
  EXPECT_TRUE(split.take_labelled_events().empty());

  // The first judge keeps the fake's default, so the answer turns on the second: one judge that is
  // not command-only makes the whole split not command-only.
  panel.judges[1]->command_only = false;
  EXPECT_FALSE(split.is_command_only());
  panel.judges[1]->command_only = true;
  panel.skill->command_only = false;  // the skill runner is not asked
  EXPECT_TRUE(split.is_command_only());

  split.reset();
  EXPECT_EQ(panel.skill->resets, 1);
  EXPECT_EQ(panel.judges[0]->resets, 1);
  EXPECT_EQ(panel.judges[1]->resets, 1);
  EXPECT_TRUE(split.take_judge_decisions().empty());
}

// With one judge there is nothing to tell apart, so its turn keeps own, its process record stays
// unlabelled and the scope has no label added.
TEST(PanelProvider, APanelOfOneKeepsItsJudgesOwnLabelsAndScope) {
  Panel panel(Labels{{"a", "command"}});
  panel.judges[0]->processes = {ProcessRecord{"judge", "sh"}};
  panel.judges[0]->turns = {record("own")};
  EXPECT_EQ(panel.provider->process_records()[0].judge_label, std::nullopt);
  EXPECT_EQ(panel.provider->turn_records()[0].judge_label, "own");
  panel.provider->set_history_scope(HistoryScope{"s"});
  EXPECT_EQ(panel.judges[0]->scope, HistoryScope{"s"});
}

// The skill runner of the outer split is itself a split, so the turn passes through two levels
// before a fake answers. The history name and the turn control must cross both unchanged.
TEST(PanelProvider, WorkerTurnsFollowNestedSkillRunners) {
  auto inner_skill = std::make_shared<FakeScript>();
  inner_skill->replies.push_back(testing::reply_text("from the inner skill runner"));
  inner_skill->worker_control = TurnControl{TurnControl::Unavailable{"inner"}};
  std::vector<JudgeEntry> inner_judges(1);
  inner_judges[0].label = "x";
  inner_judges[0].kind = "command";
  inner_judges[0].provider = make_fake_provider(std::make_shared<FakeScript>());
  std::vector<JudgeEntry> outer_judges(1);
  outer_judges[0].label = "y";
  outer_judges[0].kind = "command";
  outer_judges[0].provider = make_fake_provider(std::make_shared<FakeScript>());
  auto outer = make_panel_provider(
      make_panel_provider(make_fake_provider(inner_skill), std::move(inner_judges)),
      std::move(outer_judges));
  auto reply = outer->respond(kSkill, kConversation, "s-skill");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, "from the inner skill runner");
  EXPECT_EQ(inner_skill->history_names, (std::vector<std::optional<std::string>>{"s-skill"}));
  EXPECT_EQ(outer->worker_turn_control(), inner_skill->worker_control);
}

// Playing the user is not merged: one judge answers, the first in panel order with can_play_user
// set. The history name still carries its label, because the panel has two judges even though one
// was asked.
TEST(PanelProvider, PlayUserGoesToTheFirstJudgeThatCan) {
  Panel panel(Labels{{"lint", "llmlint"}, {"b", "command"}});
  panel.judges[1]->users.push_back(UserReply{"next please", false, std::nullopt});
  auto user = panel.provider->play_user("a tester", kConversation, "s-user");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->message, "next please");
  EXPECT_EQ(panel.judges[1]->history_names, (std::vector<std::optional<std::string>>{"s-user-b"}));
  EXPECT_TRUE(panel.judges[0]->calls.empty());

  // A panel of one is no exception: without the capability the call is refused, not passed to the
  // judge.
  Panel lint_only(Labels{{"lint", "llmlint"}});
  EXPECT_EQ(lint_only.provider->play_user("p", kConversation, std::nullopt),
            std::unexpected(ProviderError::invalid("no judge in the panel can play the user")));
}

// A numeric query or an assessment skips lint, while a boolean query needs no capability flag and
// reaches both judges. The labelled form "[a] six" shows that the size of the panel counts, not
// the number of judges asked.
TEST(PanelProvider, JudgingRolesAskEveryCapableJudgeUnderItsOwnLabel) {
  Panel panel(Labels{{"a", "bridlewick"}, {"lint", "llmlint"}});
  panel.judges[0]->verdicts.push_back(Verdict{6.0, "six", std::nullopt});
  auto numeric = panel.provider->judge_with_evidence(
      JudgeQuery{"how good", JudgeKind::numeric, std::pair{0.0, 10.0}}, kConversation,
      EvidenceContext{"/work"});
  EXPECT_EQ(numeric, (Verdict{6.0, "[a] six", std::nullopt}));
  EXPECT_TRUE(panel.judges[1]->calls.empty());
  EXPECT_EQ(panel.judges[0]->label, "a");
  EXPECT_EQ(panel.judges[0]->evidence.at(0).worktree, "/work");

  panel.judges[0]->verdicts.push_back(Verdict{true, "yes", std::nullopt});
  panel.judges[1]->verdicts.push_back(Verdict{true, "clean", std::nullopt});
  auto boolean = panel.provider->judge(JudgeQuery{"works"}, kConversation);
  EXPECT_EQ(boolean, (Verdict{true, "[a] yes; [lint] clean", std::nullopt}));
  EXPECT_EQ(panel.judges[1]->label, "lint");

  panel.judges[0]->assessments.push_back(Assessment{"Fine.", std::nullopt});
  auto assessment = panel.provider->assess("Assess it.", kConversation);
  EXPECT_EQ(assessment, (Assessment{"\n## Judge `a` (bridlewick)\n\nFine.", std::nullopt}));
  // The last call on lint is still the boolean one, so assess did not reach it.
  EXPECT_EQ(panel.judges[1]->calls.back(), "judge");

  Panel lint_only(Labels{{"l1", "llmlint"}, {"l2", "llmlint"}});
  EXPECT_EQ(lint_only.provider->judge(JudgeQuery{"n", JudgeKind::numeric, std::pair{0.0, 1.0}},
                                      kConversation),
            std::unexpected(ProviderError::invalid("no judge in the panel can score a number")));
  EXPECT_TRUE(lint_only.judges[0]->calls.empty());
}

// The turn state set in a's script must end up in a's record, while b has none and its record says
// so. Taking the records empties the store, so a second take gives nothing.
TEST(PanelProvider, SupervisingRecordsEachJudgesDecisionWithItsTurnState) {
  Panel panel(Labels{{"a", "bridlewick"}, {"b", "command"}});
  panel.judges[0]->decisions.push_back(testing::done_answer("good"));
  JudgeTurnState state;
  state.tool_events = {ToolEvent{"tool_call", "Read"}};
  panel.judges[0]->turn_state = state;
  panel.judges[1]->decisions.push_back(testing::continue_answer("add tests", "untested"));
  SupervisorQuery query;
  query.turn = 1;
  auto answer = panel.provider->supervise(query, kConversation, "s-user");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<SupervisorDecision::Continue>(answer->decision.value));
  EXPECT_EQ(panel.judges[0]->history_names.back(), "s-user-a");
  EXPECT_EQ(panel.judges[1]->history_names.back(), "s-user-b");
  const auto decisions = panel.provider->take_judge_decisions();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0], (JudgeDecisionRecord{"a", "bridlewick", "done", "good", state}));
  EXPECT_EQ(decisions[1],
            (JudgeDecisionRecord{"b", "command", "continue", "untested", std::nullopt}));
  EXPECT_TRUE(panel.provider->take_judge_decisions().empty());
}

// A throw in one judge becomes an error of kind Other that names this judge, in place of an
// exception reaching the caller. Its text does not list the other judges' outcomes, as it would
// for a judge that returns an error.
TEST(PanelProvider, AJudgeThatThrowsFailsTheCallAfterEveryJudgeFinished) {
  Panel panel(Labels{{"a", "command"}, {"b", "command"}, {"c", "command"}});
  panel.judges[0]->verdicts.push_back(Verdict{true, "ok", std::nullopt});
  panel.judges[1]->throws = true;
  // Keeps c at work after b has thrown, so the check below can tell a call that waits for c from
  // one that returns at once.
  panel.judges[2]->delay = std::chrono::milliseconds(50);
  panel.judges[2]->verdicts.push_back(Verdict{true, "slow", std::nullopt});
  auto verdict = panel.provider->judge(JudgeQuery{"works"}, kConversation);
  EXPECT_EQ(verdict, std::unexpected(ProviderError::provider(
                         "judge[b]", "judge `b` stopped abnormally: the fake judge broke",
                         ProviderFailureKind::Other)));
  // The slow judge ran to its end before the call returned, and its lock is free again.
  EXPECT_TRUE(panel.judges[2]->verdicts.empty());
  panel.judges[1]->throws = false;
  // The second call needs fresh verdicts. Its merged answer, where true, false and true give
  // false, shows that the throw left the panel usable.
  panel.judges[0]->verdicts.push_back(Verdict{true, "ok", std::nullopt});
  panel.judges[1]->verdicts.push_back(Verdict{false, "no", std::nullopt});
  panel.judges[2]->verdicts.push_back(Verdict{true, "yes", std::nullopt});
  EXPECT_EQ(panel.provider->judge(JudgeQuery{"works"}, kConversation),
            (Verdict{false, "[a] ok; [b] no; [c] yes", std::nullopt}));
}

TEST(PanelProvider, TheCombinedAnswerDoesNotDependOnWhichJudgeFinishesFirst) {
  // The first pass holds back a, the second b. Both must give the same text, since answers are
  // joined in panel order and not in the order they arrive.
  for (int slow = 0; slow < 2; ++slow) {
    Panel panel(Labels{{"a", "command"}, {"b", "command"}});
    panel.judges[slow]->delay = std::chrono::milliseconds(30);
    panel.judges[0]->decisions.push_back(testing::done_answer("one"));
    panel.judges[1]->decisions.push_back(testing::done_answer("two"));
    auto answer = panel.provider->supervise(SupervisorQuery{}, kConversation, std::nullopt);
    EXPECT_EQ(answer, testing::done_answer("[a] one; [b] two"));
  }
}

}  // namespace
}  // namespace vantorel
