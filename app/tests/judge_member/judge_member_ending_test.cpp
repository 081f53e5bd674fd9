// How a judge member's conversation answer becomes its end: reports, deaths, the cross-check
// against the harness's own record, control.json and the notes still queued.
#include "app/judge_member/judge_member_ending.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/runstore/control_record.hpp"
#include "app/testing/test_files.hpp"
#include "app/tests/harness/harness_test_support.hpp"
#include "judge/note/undelivered.hpp"

namespace tessaloom {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vantorel::CandidateAttribution;
using vantorel::ConversationFailure;
using vantorel::ConversationOutcome;
using vantorel::EngineError;
using vantorel::ProviderError;
using vantorel::ProviderFailureKind;

class JudgeEndingTest : public ::testing::Test {
 protected:
  JudgeEndingTest() { std::filesystem::create_directories(member_dir_); }

  MemberEnd finish(ConversationResult result, HoldEnd hold = HoldEnd::not_set) {
    JudgeEndContext context;
    context.emitter = events_.emitter;
    context.member_dir = member_dir_;
    context.settle_notes = [this](const vantorel::Undelivered& how) { settled_.push_back(how); };
    context.hold_end = std::make_shared<HoldEndCell>();
    context.hold_end->set(hold);
    return finish_judge_member(context, std::move(result));
  }
  static const member_end::Report* report(const MemberEnd& end) {
    return std::get_if<member_end::Report>(&end);
  }
  static member_end::Death death(const MemberEnd& end) {
    const auto* died = std::get_if<member_end::Death>(&end);
    EXPECT_NE(died, nullptr);
    return died ? *died : member_end::Death{};
  }
  Turn control_turn() {
    const auto record = read_turn_control(member_dir_);
    EXPECT_TRUE(record) << record.error();
    return record ? record->turn : Turn{};
  }

  testing::TempDir dir_;
  std::filesystem::path member_dir_ = dir_.path() / "run" / "members" / "m";
  testing::CapturedEvents events_;
  std::vector<vantorel::Undelivered> settled_;
};

TEST_F(JudgeEndingTest, AFinishedConversationSettlesOnlyWhenSatisfiedWithNoFailedBooleanEval) {
  struct Case {
    bool satisfied;
    std::vector<std::pair<bool, bool>> evals;  // numeric, passed
    bool completed;
  };
  for (const Case& c : std::vector<Case>{{true, {{true, false}}, true},
                                         {true, {{true, false}, {false, false}}, false},
                                         {false, {}, false},
                                         {true, {{false, true}}, true}}) {
    ConversationOutcome outcome;
    outcome.satisfied = c.satisfied;
    for (const auto& [numeric, passed] : c.evals) {
      outcome.evals.push_back(vantorel::EvalSummary{"e", "r", numeric, passed, 0});
    }
    const MemberEnd end = finish(outcome);
    ASSERT_NE(report(end), nullptr);
    EXPECT_EQ(report(end)->completed, c.completed);
    EXPECT_EQ(report(end)->report["schema_version"], 14);
  }
  EXPECT_EQ(control_turn(),
            Turn(turn::Unavailable{"this member's report named no controllable turn"}));
}

TEST_F(JudgeEndingTest, StopsAtTheHoldOrBetweenTurnsAndQuiescence) {
  ConversationOutcome stopped;
  stopped.stopped_early = true;
  stopped.settled_reason = "the conversation's own reason";
  stopped.control = vantorel::TurnAddress{"s-skill", "/sessions", "/work"};

  const auto at_hold = death(finish(stopped, HoldEnd::stopped));
  EXPECT_EQ(at_hold.rule, LivenessRule::ProviderFailure);
  EXPECT_EQ(at_hold.cause, FailureCause::Cancelled);
  EXPECT_EQ(at_hold.detail, "the conversation was stopped at its hold between turns");
  EXPECT_EQ(control_turn(), Turn(turn::Open{Address{"s-skill", "/sessions", "/work"}}));

  EXPECT_EQ(death(finish(stopped, HoldEnd::cancelled)).detail, kCancelledBetweenTurnsText);

  const MemberEnd quiescent = finish(stopped, HoldEnd::quiescent);
  ASSERT_NE(report(quiescent), nullptr);
  EXPECT_TRUE(report(quiescent)->completed);
  EXPECT_EQ(report(quiescent)->report["settled_reason"], kQuiescentSettledText);

  // Stopped early by a condemnation (no stop file): the outcome as it is, incomplete.
  const MemberEnd unset = finish(stopped);
  ASSERT_NE(report(unset), nullptr);
  EXPECT_FALSE(report(unset)->completed);
}

TEST_F(JudgeEndingTest, QueuedNotesAreToldHowTheConversationEnded) {
  ConversationOutcome judged;
  judged.satisfied = true;
  judged.completion_criterion = vantorel::CompletionCriterion{"tests pass", true};
  finish(judged);
  ConversationOutcome plain;
  plain.settled_reason = "noop";
  finish(plain);
  finish(ConversationOutcome{});
  finish(std::unexpected(ConversationFailure{{}, {}, {}, EngineError::configuration("bad")}));
  using U = vantorel::Undelivered;
  EXPECT_EQ(settled_, (std::vector<U>{
                          U{U::ConversationCompleted{"its supervisor judged tests pass satisfied"}},
                          U{U::MemberSettled{"noop"}},
                          U{U::MemberSettled{"its conversation ended without completing"}},
                          U{U::MemberSettled{"its conversation failed: config error: bad"}},
                      }));
}

// A failure of the worker's turn (role "respond") whose records hold these candidates; with
// `role` another word, a judge's failure after a worker turn that left them. A `protocol`
// failure is an answer that could not be read unless `unreadable` says otherwise.
ConversationResult failure_with(std::optional<ProviderFailureKind> kind,
                                std::vector<CandidateAttribution> candidates,
                                const std::string& role = "respond",
                                std::optional<bool> unreadable = std::nullopt) {
  ProviderError error = ProviderError::provider(role, "the turn failed", kind);
  std::get<ProviderError::Provider>(error.value).unreadable =
      unreadable.value_or(kind == ProviderFailureKind::Protocol);
  ConversationFailure failure{{}, {}, {}, EngineError{EngineError::Run{std::move(error)}}};
  vantorel::TurnRecord record;
  record.side = vantorel::TurnSide::worker;
  record.attribution.candidates = std::move(candidates);
  vantorel::ConversationTiming timing;
  timing.attribution.push_back(vantorel::TurnAttributionEntry{record, 1});
  failure.timing = timing;
  if (role == "respond") {
    failure.failed_worker_turn = {record, vantorel::TurnRecord{}};  // no candidates: not read
  }
  return std::unexpected(std::move(failure));
}

CandidateAttribution ran(std::string status, std::optional<std::int32_t> exit_code,
                         std::optional<std::uint64_t> output_tokens,
                         std::optional<std::string> failure_kind = std::nullopt) {
  CandidateAttribution c;
  c.harness_id = "h";
  c.ran = true;
  c.status = std::move(status);
  c.exit_code = exit_code;
  if (output_tokens) {
    c.usage = bridlewick::Usage{};
    c.usage->output_tokens = output_tokens;
  }
  c.failure_kind = std::move(failure_kind);
  return c;
}

TEST_F(JudgeEndingTest, AFailureIsCrossCheckedWithTheHarnessRecordOfItsLastTurn) {
  const std::string error = "run failed: provider error (respond): the turn failed";

  const MemberEnd carried = finish(failure_with(ProviderFailureKind::Protocol, {ran("ok", 0, 12)}));
  ASSERT_NE(report(carried), nullptr);
  EXPECT_FALSE(report(carried)->completed);
  EXPECT_EQ(
      report(carried)->report["settled_reason"],
      "the provider classified the worker's turn protocol, but the harness's own record for "
      "that turn says status ok, exit code 0, usage {\"output_tokens\":12}, so the turn it "
      "describes is carried rather than published as a death — " +
          error);
  EXPECT_TRUE(report(carried)->report.contains("telemetry"));
  EXPECT_FALSE(report(carried)->report["stopped_early"].get<bool>());

  // A turn served over a dialogue has no exit code of its own: its record ends the same way.
  const MemberEnd dialogue =
      finish(failure_with(ProviderFailureKind::Protocol, {ran("ok", std::nullopt, 12)}));
  ASSERT_NE(report(dialogue), nullptr);
  EXPECT_THAT(report(dialogue)->report["settled_reason"].get<std::string>(),
              StartsWith("the provider classified the worker's turn protocol, but the harness's "
                         "own record for that turn says status ok, exit code none, usage"));

  const auto idle = death(finish(failure_with(ProviderFailureKind::Protocol, {ran("ok", 0, 0)})));
  EXPECT_EQ(idle.cause, FailureCause::Protocol);
  EXPECT_EQ(idle.detail, error +
                             " — the worker's turn was classified protocol, while the harness's "
                             "own record for that turn says status ok, exit code 0, usage "
                             "{\"output_tokens\":0}");

  // Only an unreadable turn is carried: a cause the judging layer made of a turn it read whole
  // (a session the driver could not keep) is the member's death.
  const auto read_whole =
      death(finish(failure_with(ProviderFailureKind::Other, {ran("ok", 0, 12)})));
  EXPECT_EQ(read_whole.cause, FailureCause::Other);
  EXPECT_THAT(read_whole.detail, StartsWith(error + " — the worker's turn was classified other, while"));

  // A judge's answer that cannot be read after the worker's answered turn carries that turn,
  // whatever the worker's tool wrote of its exit or its spend (see
  // AJudgesFailureIsReadInTheWorkersOwnRecord).
  for (const std::optional<std::int32_t> exit_code :
       {std::optional<std::int32_t>(0), std::optional<std::int32_t>()}) {
    const MemberEnd judged = finish(
        failure_with(ProviderFailureKind::Protocol, {ran("ok", exit_code, 12)}, "supervisor"));
    ASSERT_NE(report(judged), nullptr);
    EXPECT_THAT(report(judged)->report["settled_reason"].get<std::string>(),
                HasSubstr("run failed: provider error (supervisor): the turn failed"));
  }
  // A worker turn that failed and left no record of its own is not read in an earlier turn's.
  ConversationResult unrecorded = failure_with(ProviderFailureKind::Timeout, {ran("ok", 0, 12)});
  unrecorded.error().failed_worker_turn = std::vector<vantorel::TurnRecord>{};
  EXPECT_EQ(death(finish(std::move(unrecorded))).cause, FailureCause::Timeout);

  const auto agreed = death(
      finish(failure_with(ProviderFailureKind::RateLimit, {ran("failed", 1, 0, "rate_limit")})));
  EXPECT_EQ(agreed.cause, FailureCause::RateLimit);
  EXPECT_EQ(agreed.detail, error);

  const auto unclassified = death(finish(failure_with(std::nullopt, {ran("failed", 1, {})})));
  EXPECT_EQ(unclassified.cause, FailureCause::Unclassified);
  EXPECT_THAT(unclassified.detail, StartsWith(error + " — the worker's turn was classified unclassified, while"));

  // The candidate that ran is read, not the last one.
  auto last = ran("failed", 3, {});
  last.ran = false;
  const MemberEnd first_ran =
      finish(failure_with(ProviderFailureKind::Protocol, {ran("ok", 0, 12), last}));
  EXPECT_NE(report(first_ran), nullptr);

  ConversationFailure bare{{}, {}, {}, EngineError{EngineError::Io{2}}};
  const auto plain = death(finish(std::unexpected(bare)));
  EXPECT_EQ(plain.cause, FailureCause::Unclassified);
  EXPECT_EQ(plain.detail, "No such file or directory (os error 2)");
}

// A judge's failure is read in the worker's own record, never in a harness judge's: the worker's
// answered turn (status ok, exit 0 or none) stands whatever either side spent or reported, and
// the report, carried or the death's, holds the conversation so far.
TEST_F(JudgeEndingTest, AJudgesFailureIsReadInTheWorkersOwnRecord) {
  struct Case {
    const char* name;
    CandidateAttribution worker;
    std::optional<CandidateAttribution> judge;  // a harness judge's own record after the worker's
    bool carried;
  };
  const Case cases[] = {
      {"a worker that spent, a judge that reported none", ran("ok", 0, 12), ran("ok", 0, {}), true},
      {"a worker that spent, a judge that spent nothing", ran("ok", 0, 12), ran("ok", 0, 0), true},
      {"a dialogue's worker that reported no spend", ran("ok", std::nullopt, {}), std::nullopt,
       true},
      {"a worker that reported a spend of nothing", ran("ok", 0, 0), std::nullopt, true},
      {"a worker whose turn failed, a judge that spent", ran("failed", 1, {}), ran("ok", 0, 12),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationResult result = failure_with(ProviderFailureKind::Protocol, {c.worker}, "judge");
    if (c.judge) {
      vantorel::TurnRecord judged;
      judged.side = vantorel::TurnSide::judge;
      judged.attribution.candidates = {*c.judge};
      result.error().timing->attribution.push_back(vantorel::TurnAttributionEntry{judged, 1});
    }
    result.error().transcript = {{vantorel::MessageRole::user, "Tidy the notes.", {}},
                                 {vantorel::MessageRole::assistant, "Tidied them.", {}}};
    const MemberEnd end = finish(std::move(result));
    const base::Json* written = nullptr;
    if (c.carried) {
      ASSERT_NE(report(end), nullptr);
      EXPECT_FALSE(report(end)->completed);
      written = &report(end)->report;
    } else {
      const auto* died = std::get_if<member_end::Death>(&end);
      ASSERT_NE(died, nullptr);
      EXPECT_EQ(died->cause, FailureCause::Protocol);
      ASSERT_TRUE(died->report.has_value());
      written = &*died->report;
    }
    const auto& messages = (*written)["transcript"]["messages"];
    ASSERT_EQ(messages.size(), 2u) << *written;
    EXPECT_EQ(messages[1]["content"], "Tidied them.");
  }
}

// A judging turn that failed for any cause but an answer that cannot be read (a refused key, a
// rate limit, a timeout, ...) is the member's death with that cause, named as the judging turn it
// was, never as the worker's: the worker's answered turn and its spend are in the death's report.
TEST_F(JudgeEndingTest, AJudgesFailureIsTheMembersDeathWithTheJudgesCause) {
  struct Case {
    const char* role;
    ProviderFailureKind kind;
    CandidateAttribution worker;
    FailureCause cause;
    std::string detail;
    bool unreadable = false;
  };
  const std::string after = ", after the worker's last turn answered — run failed: provider error";
  const Case cases[] = {
      {"supervisor", ProviderFailureKind::Auth, ran("ok", 0, 12), FailureCause::Auth,
       "the supervisor's turn failed (auth)" + after + " (supervisor): the turn failed"},
      {"judge", ProviderFailureKind::RateLimit, ran("ok", 0, 12), FailureCause::RateLimit,
       "a judge's turn failed (rate_limit)" + after + " (judge): the turn failed"},
      {"bridlewick:assess", ProviderFailureKind::Timeout, ran("ok", std::nullopt, {}),
       FailureCause::Timeout,
       "the assessment's turn failed (timeout)" + after + " (bridlewick:assess): the turn failed"},
      {"user", ProviderFailureKind::Other, ran("ok", 0, 0), FailureCause::Other,
       "the supervisor's turn failed (other)" + after + " (user): the turn failed"},
      // Nothing stands to carry when the worker's own last turn did not answer.
      {"judge", ProviderFailureKind::Protocol, ran("failed", 1, {}), FailureCause::Protocol,
       "a judge's turn failed (protocol) — run failed: provider error (judge): the turn failed",
       true},
      // A panel's judge that answered and then exited non-zero failed: its answer was read, so
      // there is nothing unreadable to set aside, and the member dies with the judge's words.
      {"supervise[b]", ProviderFailureKind::Protocol, ran("ok", 0, 12), FailureCause::Protocol,
       "the supervisor's turn failed (protocol)" + after + " (supervise[b]): the turn failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    ConversationResult result = failure_with(c.kind, {c.worker}, c.role, c.unreadable);
    bridlewick::Usage spent;
    spent.input_tokens = 1132;
    spent.output_tokens = 32;
    result.error().usage = spent;
    result.error().transcript = {{vantorel::MessageRole::user, "Tidy the notes.", {}},
                                 {vantorel::MessageRole::assistant, "Tidied them.", {}}};
    const auto died = death(finish(std::move(result)));
    EXPECT_EQ(died.cause, c.cause);
    EXPECT_EQ(died.detail, c.detail);
    EXPECT_THAT(died.detail, ::testing::Not(HasSubstr("classified this turn")));
    ASSERT_TRUE(died.report.has_value());
    const auto& messages = (*died.report)["transcript"]["messages"];
    ASSERT_EQ(messages.size(), 2u) << *died.report;
    EXPECT_EQ(messages[1]["content"], "Tidied them.");
    EXPECT_EQ((*died.report)["usage"]["input_tokens"], 1132) << *died.report;
  }
}

// The stop that ended a paced conversation at its hold also ends the judging after the loop; the
// member dies of that stop, and its turn is published as the loop left it.
TEST_F(JudgeEndingTest, AJudgingCutShortByTheHoldsStopRewritesTheTurnAsTheLoopLeftIt) {
  const Turn published = turn::Open{Address{"r-m-skill", std::nullopt, "/work"}};
  struct Case {
    std::string name;
    bool loop_ended;
    std::optional<vantorel::TurnAddress> control;
    std::optional<std::string> unavailable;
    Turn expected;
  };
  const std::vector<Case> cases = {
      {"an address", true, vantorel::TurnAddress{"s-1", "/sessions", "/work"}, std::nullopt,
       turn::Open{Address{"s-1", "/sessions", "/work"}}},
      {"a reason", true, std::nullopt, "the worker's report named no control socket",
       turn::Unavailable{"the worker's report named no control socket"}},
      {"neither", true, std::nullopt, std::nullopt,
       turn::Unavailable{"this member's report named no controllable turn"}},
      // A failure inside the loop leaves the turn published before the conversation.
      {"inside the loop", false, std::nullopt, std::nullopt, published},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_turn_control(member_dir_, published, std::nullopt);
    ConversationFailure failure{
        {},
        {},
        {},
        EngineError{EngineError::Run{ProviderError::provider("judge", "it was stopped on request",
                                                             ProviderFailureKind::Cancelled)}}};
    failure.loop_ended = c.loop_ended;
    failure.control = c.control;
    failure.control_unavailable = c.unavailable;
    const auto died = death(finish(std::unexpected(failure), HoldEnd::stopped));
    EXPECT_EQ(died.cause, FailureCause::Cancelled);
    EXPECT_EQ(died.detail, "the conversation was stopped at its hold between turns");
    EXPECT_EQ(control_turn(), c.expected);
  }
}

TEST_F(JudgeEndingTest, AFailureWhileAStopFileExistsIsACancellationWithoutCrossCheck) {
  testing::write_file(dir_.path() / "run" / "signals" / "m.stop", "");
  const auto cancelled =
      death(finish(failure_with(ProviderFailureKind::Timeout, {ran("ok", 0, 12)})));
  EXPECT_EQ(cancelled.cause, FailureCause::Cancelled);
  EXPECT_EQ(cancelled.detail, "run failed: provider error (respond): the turn failed");
}

// A worker's turn that an operator's interrupt stopped (a stop served in its control log) ends
// the member as that stop says: rule `signalled`, cause cancelled, words that name the interrupt,
// and the conversation so far in its report. A turn cancelled any other way is not said to be.
TEST_F(JudgeEndingTest, AWorkerTurnAnOperatorsInterruptStoppedEndsTheMemberAsTheStopSays) {
  for (const bool interrupted : {true, false}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "cancelled otherwise");
    ConversationResult result =
        failure_with(ProviderFailureKind::Cancelled, {ran("cancelled", std::nullopt, 12)});
    result.error().failed_worker_turn->front().attribution.stopped_by_interrupt = interrupted;
    result.error().transcript = {{vantorel::MessageRole::user, "Tidy the notes.", {}}};
    const auto died = death(finish(std::move(result)));
    EXPECT_EQ(died.cause, FailureCause::Cancelled);
    EXPECT_EQ(died.rule, interrupted ? LivenessRule::Signalled : LivenessRule::ProviderFailure);
    if (interrupted) {
      EXPECT_EQ(died.detail, std::string(kStoppedByInterruptText) +
                                 " — run failed: provider error (respond): the turn failed");
    } else {
      EXPECT_THAT(died.detail, ::testing::Not(HasSubstr("interrupt")));
    }
    ASSERT_TRUE(died.report.has_value());
    EXPECT_EQ((*died.report)["transcript"]["messages"].size(), 1u) << *died.report;
  }
}

TEST(DescribeHarnessRecord, StatusExitCodeAndTheCountersThatArePresent) {
  CandidateAttribution c;
  c.status = "failed";
  EXPECT_EQ(
      describe_harness_record(c),
      "the harness's own record for that turn says status failed, exit code none, usage none");
  c.exit_code = -2;
  c.usage = bridlewick::Usage{};
  EXPECT_EQ(describe_harness_record(c),
            "the harness's own record for that turn says status failed, exit code -2, usage {}");
  c.usage->input_tokens = 3;
  c.usage->cache_write_tokens = 1;
  c.usage->cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_EQ(describe_harness_record(c),
            "the harness's own record for that turn says status failed, exit code -2, usage "
            "{\"input_tokens\":3,\"cache_write_tokens\":1,\"cost_usd\":null}");
}

}  // namespace
}  // namespace tessaloom
