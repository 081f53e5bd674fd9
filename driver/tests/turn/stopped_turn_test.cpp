/*
 * Checks how a turn's result is rewritten once a stop was taken. Each test builds a result as some
 * path could have left it, passes it with a TurnStop to settle_stopped_turn, which changes it in
 * place, and compares the fields. The status becomes Cancelled whatever it was, while text, usage,
 * exit code and an already named failure kind stay. The error text and `work` are settled from the
 * stop and from what the turn had shown by then.
 */
#include "driver/domain/turn/stopped_turn.hpp"

#include <gtest/gtest.h>

#include "driver/domain/turn/run_result.hpp"

namespace bridlewick {
namespace {

// Both harness names are set because the stop's message quotes the harness; the other fields keep
// their defaults, so each test adds only what it is about.
RunResult turn_of(TurnStatus status) {
  RunResult result;
  result.harness = "claude-code";
  result.harness_id = "claude-code";
  result.status = status;
  return result;
}

// Whatever a path reached once our stop was taken, the turn is cancelled, and what it said and
// spent stays as read: the exit code too, as a fact of the turn.
TEST(StoppedTurn, EveryPathsEndingBecomesCancelledKeepingTextAndUsage) {
  // The cases cover good, failed, timed-out and already cancelled endings. The last one shows that
  // settling a cancelled result leaves it cancelled.
  const struct {
    const char* name;
    TurnStatus status;
    std::optional<std::int32_t> exit_code;
  } cases[] = {
      {"a line that ended it", TurnStatus::Ok, std::nullopt},
      {"a clean exit after the stop", TurnStatus::Ok, 0},
      {"a failed result line about the stop", TurnStatus::Nonzero, 1},
      {"a deadline that passed meanwhile", TurnStatus::Timeout, std::nullopt},
      {"a failed wait", TurnStatus::SpawnError, std::nullopt},
      {"cancelled already", TurnStatus::Cancelled, std::nullopt},
  };
  for (const auto& c : cases) {
    RunResult result = turn_of(c.status);
    result.exit_code = c.exit_code;
    result.text = "The first part of the answer, cut here";
    result.text_source = "content-blocks:text";
    result.usage = Usage{1011, 13, 0, 0, 0.004304};
    result.usage_source = "json";
    result.session_usage = Usage{1011, 13, 0, 0, 0.004304};
    settle_stopped_turn(result, TurnStop{TurnStopKind::Interrupt, std::nullopt});
    EXPECT_EQ(result.status, TurnStatus::Cancelled) << c.name;
    // The code stays as it was, even a 0 beside Cancelled, so an exit code of 0 alone does not
    // mean that the turn completed.
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.text, "The first part of the answer, cut here") << c.name;
    EXPECT_EQ(result.text_source, "content-blocks:text") << c.name;
    EXPECT_EQ(result.usage, (Usage{1011, 13, 0, 0, 0.004304})) << c.name;
    EXPECT_EQ(result.usage_source, "json") << c.name;
    EXPECT_EQ(result.session_usage, (Usage{1011, 13, 0, 0, 0.004304})) << c.name;
    // No events are set here, yet the turn counts as having worked: it carries usage. In the next
    // test, text without usage or events gives None.
    EXPECT_EQ(result.work, WorkDone::Done) << c.name;
  }
}

// The path's own words for how it ended the tool win; without any, the stop is said by its kind
// and by how far the turn had come: a turn that answered or worked never stopped "before" it
// did anything.
TEST(StoppedTurn, TheStopIsSaidByItsKindAndHowFarTheTurnHadCome) {
  // One tool call is enough to make a turn count as having worked; the cases marked `worked` get
  // this log as their events.
  ActionEventLog tool_call;
  ActionEvent call;
  call.kind = "tool_call";
  call.name = "Bash";
  tool_call.push_back(call);
  // Text decides the wording before work does: "Partly" with a tool call is said as an answer
  // begun, and the call shows only in `work`. Blank text and blank path words are treated as
  // absent, so " \n" reads as no answer and "  " falls back to the message for the stop's kind.
  const struct {
    const char* name;
    TurnStop stop;
    std::optional<std::string> text;
    bool worked;
    std::string error;
    WorkDone work;
  } cases[] = {
      {"an interrupt before anything", {TurnStopKind::Interrupt, std::nullopt}, std::nullopt,
       false, "harness `claude-code` stopped its turn on an interrupt before it gave an answer",
       WorkDone::None},
      {"an interrupt in its second model step", {TurnStopKind::Interrupt, std::nullopt},
       std::nullopt, true,
       "harness `claude-code` stopped its turn on an interrupt while it worked, before it gave "
       "an answer",
       WorkDone::Done},
      {"an interrupt of an answer begun", {TurnStopKind::Interrupt, std::nullopt},
       "The first part", false,
       "harness `claude-code` stopped its turn on an interrupt after it had begun its answer; its "
       "text is what it had said by then",
       WorkDone::None},
      {"a blank answer is none", {TurnStopKind::Interrupt, std::nullopt}, " \n", false,
       "harness `claude-code` stopped its turn on an interrupt before it gave an answer",
       WorkDone::None},
      {"the run's stop before anything", {TurnStopKind::Cancel, std::nullopt}, std::nullopt,
       false,
       "harness `claude-code` was cancelled: bridlewick stopped its turn before it gave an "
       "answer. Suggestion: re-run when the work should complete",
       WorkDone::None},
      {"the run's stop of an answer begun", {TurnStopKind::Cancel, std::nullopt}, "Partly",
       true,
       "harness `claude-code` was cancelled: bridlewick stopped its turn after it had begun its "
       "answer; its text is what it had said by then. Suggestion: re-run when the work should "
       "complete",
       WorkDone::Done},
      {"the path's words", {TurnStopKind::Cancel, "`claude` was cancelled: it ended"},
       "Partly", true, "`claude` was cancelled: it ended", WorkDone::Done},
      {"blank path words are none", {TurnStopKind::Cancel, "  "}, std::nullopt, false,
       "harness `claude-code` was cancelled: bridlewick stopped its turn before it gave an "
       "answer. Suggestion: re-run when the work should complete",
       WorkDone::None},
  };
  for (const auto& c : cases) {
    RunResult result = turn_of(TurnStatus::Nonzero);
    // Every case starts with an error from the failed turn, which must give way to the words about
    // the stop; otherwise a cancelled turn would be reported as a failure of the harness.
    result.error = "harness `claude-code` reported that its turn failed: [ede_diagnostic]";
    result.text = c.text;
    // Without a tool call the events stay unset, and with no usage either, `work` is expected to
    // be None.
    if (c.worked) result.events = tool_call;
    settle_stopped_turn(result, c.stop);
    EXPECT_EQ(result.status, TurnStatus::Cancelled) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(result.work, c.work) << c.name;
  }
}

// A cause the turn's words named before the stop stays, as the fact it is; `work` then stays
// unset, as for any turn whose failure was classified.
TEST(StoppedTurn, AFailureKindNamedBeforeTheStopIsKept) {
  RunResult result = turn_of(TurnStatus::Nonzero);
  // The kind and its source are set before settling, as if the output had already been classified;
  // both must come through unchanged although the status turns to Cancelled.
  result.failure_kind = FailureKind::RateLimit;
  result.failure_kind_source = "stream-json:result";
  settle_stopped_turn(result, TurnStop{TurnStopKind::Cancel, std::nullopt});
  EXPECT_EQ(result.status, TurnStatus::Cancelled);
  EXPECT_EQ(result.failure_kind, FailureKind::RateLimit);
  EXPECT_EQ(result.failure_kind_source, "stream-json:result");
  // Unset is not the same as WorkDone::None: None says that the turn did nothing, while unset
  // makes no statement about it.
  EXPECT_FALSE(result.work);
}

}  // namespace
}  // namespace bridlewick
