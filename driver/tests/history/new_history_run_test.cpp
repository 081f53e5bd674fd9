/*
 * Checks how a finished turn becomes a history record and when that record may be kept. Each test
 * takes the sample result from ok_result(), changes the fields it is about and passes it to
 * build(), which holds the id, start time, permission mode and prompt constant. The NewHistoryRun
 * that comes back then goes to the gate, new_run_has_complete_telemetry, and a run the gate
 * refuses goes on to salvage_history_run, which returns a copy without the offending parts.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/domain/history/new_history_run.hpp"
#include "driver/testing/turn_samples.hpp"

namespace bridlewick {
namespace {

constexpr const char* kHistoryId = "0190f5a2-7b3c-7def-8abc-0123456789ab";

class NewHistoryRunTest : public ::testing::Test {
 protected:
  NewHistoryRunTest() {
    history.session = "fix-20261213T203116Z-42";
    history.name = "fix";
    history.project = "/work/p";
    history.labels = {{"team", "a"}};
  }

  // A successful claude-code turn without timing: the plainest ordinary run.
  static RunResult ok_result() { return testing::finished_result(); }

  static ProviderMeasured measured() { return testing::measured_telemetry(); }

  // The prompt is an argument of its own, apart from the one inside the result, and the history is
  // the fixture's, so two builds in one test differ only by the result they are given.
  NewHistoryRun build(const RunResult& result) {
    return build_history_run(history, kHistoryId, "2026-12-13T20:31:16Z", PermissionMode::Edit,
                             std::string("first prompt"), result);
  }

  RunHistory history;
};

TEST_F(NewHistoryRunTest, CopiesTheRunAndTheResult) {
  RunResult result = ok_result();
  // Emptied so that the prompt found in the record can only be the one build() passes.
  result.prompt.clear();
  const NewHistoryRun run = build(result);
  EXPECT_EQ(run.record.schema_version, "1.1");
  EXPECT_EQ(run.record.session, "fix-20261213T203116Z-42");
  EXPECT_EQ(run.record.labels, history.labels);
  EXPECT_EQ(run.record.prompt, "first prompt");
  EXPECT_EQ(run.record.permission_mode, PermissionMode::Edit);
  EXPECT_EQ(run.record.harness_id, "claude-code");
  EXPECT_TRUE(new_run_has_complete_telemetry(run));
}

TEST_F(NewHistoryRunTest, StampsTheLowestVersionTheFieldsAllow) {
  // Starts from a fresh result on each call, so one case's change never raises the version of the
  // next.
  const auto stamp = [&](auto change) {
    RunResult r = ok_result();
    change(r);
    return build(r).record.schema_version;
  };
  // Measured telemetry by itself needs nothing newer than the base version, 1.1.
  EXPECT_EQ(stamp([&](RunResult& r) { r.telemetry = measured(); }), "1.1");
  EXPECT_EQ(stamp([](RunResult& r) { r.telemetry = StdoutObserved{5}; }), "1.2");
  EXPECT_EQ(stamp([](RunResult& r) {
              r.status = TurnStatus::Timeout;
              r.telemetry = PartialInvocation{"2026-12-13T20:31:16Z"};
            }),
            "1.3");
  EXPECT_EQ(stamp([](RunResult& r) {
              r.status = TurnStatus::Cancelled;
              r.error = "cancelled by the operator";
            }),
            "1.4");
  EXPECT_EQ(stamp([](RunResult& r) {
              r.status = TurnStatus::Nonzero;
              r.failure_kind = FailureKind::ServerOverloaded;
            }),
            "1.9");
  // Work is stamped here because no failure kind is set; DerivesErrorAndWork shows it left out
  // once there is one.
  EXPECT_EQ(stamp([](RunResult& r) {
              r.status = TurnStatus::Nonzero;
              r.work = WorkDone::Done;
            }),
            "1.7");
  EXPECT_EQ(stamp([](RunResult& r) { r.observed_model = "m"; }), "1.8");
}

TEST_F(NewHistoryRunTest, DerivesErrorAndWork) {
  RunResult blank = ok_result();
  // An error of nothing but whitespace counts as none. On a successful turn stderr does not take
  // its place, so the "noise" must not surface in the record.
  blank.error = "  \n\t ";
  blank.stderr_text = "noise";
  EXPECT_FALSE(build(blank).record.error);

  RunResult timeout = ok_result();
  timeout.status = TurnStatus::Timeout;
  // On a timeout a blank error does fall back to stderr, trimmed at both ends: "\n  deadline
  // passed  \n" becomes "deadline passed". When stderr is blank too, the record has no error
  // rather than an empty one.
  timeout.error = " ";
  timeout.stderr_text = "\n  deadline passed  \n";
  EXPECT_EQ(build(timeout).record.error, "deadline passed");
  timeout.stderr_text = "   ";
  EXPECT_FALSE(build(timeout).record.error);

  // The result says work was done, yet the record leaves it out, since the failure already has a
  // kind. A turn that could not be spawned leaves it out as well.
  RunResult classified = ok_result();
  classified.status = TurnStatus::Nonzero;
  classified.failure_kind = FailureKind::Quota;
  classified.work = WorkDone::Done;
  EXPECT_FALSE(build(classified).record.work);
  RunResult spawn = ok_result();
  spawn.status = TurnStatus::SpawnError;
  spawn.work = WorkDone::None;
  EXPECT_FALSE(build(spawn).record.work);

  // The limit is 2048 characters with the ellipsis included. A text of exactly 2048 is untouched,
  // while 5000 is cut to 2047 and the ellipsis. That mark is three bytes in UTF-8, so the cut text
  // is 2050 bytes long: the limit must not be read as a byte count.
  EXPECT_EQ(truncate_history_text(std::string(2048, 'x')), std::string(2048, 'x'));
  const auto cut = truncate_history_text(std::string(5000, 'x'));
  EXPECT_EQ(cut, std::string(2047, 'x') + "\xE2\x80\xA6");
}

TEST_F(NewHistoryRunTest, ClearsResultStatusesOnlyWithoutTiming) {
  RunResult r = ok_result();
  r.events = std::vector<ActionEvent>{
      {.kind = "tool_call", .index = 0, .status = ToolCallStatus::Completed},
      {.kind = "tool_result", .index = 1, .status = ToolCallStatus::Failed}};
  // Without timing only the tool result loses its status; the tool call before it keeps Completed.
  const NewHistoryRun untimed = build(r);
  EXPECT_EQ((*untimed.events)[0].status, ToolCallStatus::Completed);
  EXPECT_FALSE((*untimed.events)[1].status);

  // The same events again, now with partial timing: the Failed status of the result stays.
  r.telemetry = PartialInvocation{"2026-12-13T20:31:16Z"};
  r.status = TurnStatus::Timeout;
  EXPECT_EQ((*build(r).events)[1].status, ToolCallStatus::Failed);
}

TEST_F(NewHistoryRunTest, GateRefusesRunsWhoseTimingDoesNotHoldTogether) {
  // Runs the whole path from a changed sample result through build() to the gate, and reduces the
  // gate's answer to whether it holds a value.
  const auto gate = [&](auto change) {
    RunResult r = ok_result();
    change(r);
    return new_run_has_complete_telemetry(build(r)).has_value();
  };
  // A successful untimed turn passes only on a harness without a telemetry format and with
  // events that carry no time or status.
  EXPECT_TRUE(gate([](RunResult&) {}));
  // One status on one event is enough to refuse a turn that has no timing.
  EXPECT_FALSE(gate([](RunResult& r) {
    r.events = std::vector<ActionEvent>{
        {.kind = "tool_call", .index = 0, .status = ToolCallStatus::Completed}};
  }));
  // The harness and its id are changed together so that the result stays consistent and only the
  // missing telemetry can refuse it. A tool time observed on stdout, in the next case, is not
  // enough for this harness either; measured telemetry is.
  EXPECT_FALSE(gate([](RunResult& r) { r.harness = r.harness_id = "codex"; }));
  EXPECT_FALSE(gate([](RunResult& r) {
    r.harness = r.harness_id = "codex";
    r.telemetry = StdoutObserved{5};
  }));
  EXPECT_TRUE(gate([&](RunResult& r) {
    r.harness = r.harness_id = "codex";
    r.telemetry = measured();
  }));
  EXPECT_FALSE(gate([&](RunResult& r) {
    r.telemetry = measured();
    // Only the duration departs from what the accepted measured runs have, so the refusal comes
    // from 699 ms not agreeing with the measured times.
    r.duration_ms = static_cast<unsigned __int128>(699);
  }));
  EXPECT_FALSE(gate([&](RunResult& r) {
    r.telemetry = measured();
    // A timed tool call must carry its id. The last case is the same event with the id left in
    // place, and it passes.
    ActionEvent unnamed = testing::timed_tool_call(0);
    unnamed.tool_call_id.reset();
    r.events = std::vector<ActionEvent>{unnamed};
  }));
  EXPECT_TRUE(gate([&](RunResult& r) {
    r.telemetry = measured();
    r.events = std::vector<ActionEvent>{testing::timed_tool_call(0)};
  }));
}

TEST_F(NewHistoryRunTest, EventsWithATimingSourceAreStampedSoTheRunIsKept) {
  RunResult r = ok_result();
  r.harness = r.harness_id = "codex";
  r.telemetry = measured();
  ActionEvent call = testing::timed_tool_call(0);
  // Measured telemetry alone would be stamped 1.1. The timing source on the event raises the
  // version to 1.2, and with that stamp the gate lets the run through.
  call.timing_source = TimingSource::ProviderMeasured;
  r.events = std::vector<ActionEvent>{call};
  const NewHistoryRun run = build(r);
  EXPECT_EQ(run.record.schema_version, "1.2");
  EXPECT_TRUE(new_run_has_complete_telemetry(run));
}

TEST_F(NewHistoryRunTest, ARunFailingTheGateIsKeptWithoutItsTiming) {
  RunResult r = ok_result();
  r.harness = r.harness_id = "codex";
  // This pairing is refused by the gate, as shown above. Salvaging drops the observed tool time
  // and stamps the version anew, down to 1.1, but keeps the duration, so the turn still leaves a
  // record that passes the check for stored records.
  r.telemetry = StdoutObserved{5};
  const NewHistoryRun run = build(r);
  ASSERT_FALSE(new_run_has_complete_telemetry(run));
  const auto kept = salvage_history_run(run);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->record.observed_tool_ms);
  EXPECT_EQ(kept->record.schema_version, "1.1");
  EXPECT_EQ(kept->record.duration_ms, run.record.duration_ms);
  EXPECT_TRUE(has_complete_telemetry(kept->record));

  RunResult noted = ok_result();
  // Timing is not the only ground for refusal: a successful turn that carries an error fails the
  // gate too. Salvaging removes the error and keeps the run.
  noted.error = "a note on a successful turn";
  const NewHistoryRun with_error = build(noted);
  ASSERT_FALSE(new_run_has_complete_telemetry(with_error));
  const auto salvaged = salvage_history_run(with_error);
  ASSERT_TRUE(salvaged);
  EXPECT_FALSE(salvaged->record.error);
  EXPECT_EQ(salvaged->record.schema_version, "1.1");
}

}  // namespace
}  // namespace bridlewick
