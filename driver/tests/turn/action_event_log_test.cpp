// The event log: what goes in comes back the same, as records and as report text, across blocks,
// copies and retiming.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "driver/domain/turn/action_event_log.hpp"
#include "driver/testing/turn_samples.hpp"

namespace bridlewick {
namespace {

// Sets every field, so that a field lost in storage shows up in a comparison. The output and the
// id hold a quote, a backslash, a control byte and UTF-8, which exercise escaping; only the index
// varies, which tells events apart in long logs.
ActionEvent full_event(std::uint64_t index) {
  return ActionEvent{.kind = "tool_result",
                     .name = "Bash",
                     .input = base::Json::parse(R"({"b":1,"a":[2.5,"x",-3,null],"c":{}})"),
                     .output = "tab\there \"q\" \\ \x01 caf\xC3\xA9",
                     .index = index,
                     .tool_call_id = "t\"1",
                     .started_at = "2026-12-13T20:31:16.000Z",
                     .finished_at = "2026-12-13T20:31:17.250Z",
                     .duration_ms = static_cast<unsigned __int128>(1250),
                     .status = ToolCallStatus::Interrupted,
                     .timing_source = TimingSource::StdoutObserved};
}

// append_json adds to the string it is given, so one buffer collects the whole log, a line for
// each event, ready to compare with the joined results of action_event_to_json.
std::string texts_of(const ActionEventLog& log) {
  std::string out;
  for (std::size_t i = 0; i < log.size(); ++i) {
    log.append_json(out, i);
    out += '\n';
  }
  return out;
}

TEST(ActionEventLog, GivesBackEachEventAsRecordAndAsItsReportText) {
  // The entries sit at the edges of what the log must hold: an empty string against an absent one,
  // an empty array as input, a duration of 2^100 and the largest 64-bit index.
  const std::vector<ActionEvent> events = {
      ActionEvent{.kind = "tool_call", .index = 0},
      ActionEvent{.kind = "message", .output = "", .index = 1, .status = ToolCallStatus::Failed},
      ActionEvent{.kind = "", .input = base::Json::parse("[]"), .index = 2, .tool_call_id = ""},
      ActionEvent{
          .kind = "tool_call", .index = 3, .duration_ms = static_cast<unsigned __int128>(1) << 100},
      full_event(18446744073709551615ULL),
      testing::timed_tool_call(5),
  };
  const ActionEventLog log(events);
  ASSERT_EQ(log.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(log[i], events[i]) << action_event_to_json(events[i]);
  }
  std::string expected;
  for (const ActionEvent& event : events) expected += action_event_to_json(event) + "\n";
  EXPECT_EQ(texts_of(log), expected);

  EXPECT_EQ(log.kind(2), "");
  // Event 2 has an empty id and event 0 has none; the log must keep the two apart.
  EXPECT_EQ(log.tool_call_id(2), std::optional<std::string_view>(""));
  EXPECT_FALSE(log.tool_call_id(0));
  EXPECT_EQ(log.tool_call_id(4), std::optional<std::string_view>("t\"1"));
  // 2^100 does not fit in 64 bits, while the 1250 of event 4 does, so only the former is marked.
  EXPECT_TRUE(log.timing_marks(3).duration_beyond_u64);
  EXPECT_FALSE(log.timing_marks(4).duration_beyond_u64);
  EXPECT_EQ(log.timing_marks(1).status, ToolCallStatus::Failed);
  EXPECT_EQ(log.timing_marks(4).source, TimingSource::StdoutObserved);
}

TEST(ActionEventLog, RetimingChangesOnlyTheTimingFields) {
  ActionEventLog log{ActionEvent{.kind = "tool_call",
                                 .name = "Read",
                                 .index = 7,
                                 .tool_call_id = "c1",
                                 .status = ToolCallStatus::Completed,
                                 .timing_source = TimingSource::ProviderMeasured}};
  // Taken before the retiming, so the name, id and index compared below are the values from before
  // it.
  ActionEvent expected = log[0];
  log.retime(0, ToolCallTiming{.started_at = "2026-01-01T00:00:00.000Z",
                               .duration_ms = static_cast<unsigned __int128>(5),
                               .status = ToolCallStatus::Timeout});
  expected.started_at = "2026-01-01T00:00:00.000Z";
  expected.duration_ms = 5;
  expected.status = ToolCallStatus::Timeout;
  // Retiming replaces the timing as a whole: the new one names no source, so the earlier
  // ProviderMeasured is cleared, not kept.
  expected.timing_source.reset();
  EXPECT_EQ(log[0], expected);
  EXPECT_EQ(texts_of(log), action_event_to_json(expected) + "\n");
  const ToolCallTimingMarks marks = log.timing_marks(0);
  EXPECT_TRUE(marks.started);
  EXPECT_FALSE(marks.finished);
  EXPECT_TRUE(marks.timed);

  // Back to untimed: the text is that of an event never timed.
  log.retime(0, ToolCallTiming{});
  expected.started_at.reset();
  expected.duration_ms.reset();
  expected.status.reset();
  EXPECT_EQ(log[0], expected);
  // A log that was retimed twice equals one built afresh from the same event, so equality goes by
  // content and not by the log's past.
  EXPECT_EQ(log, ActionEventLog({expected}));
}

// Enough events to fill the small blocks and several of the largest, with one event larger than
// any block; a copy holds the same and grows on its own.
TEST(ActionEventLog, ManyEventsAcrossBlocksAndCopies) {
  ActionEventLog log;
  std::string expected;
  for (std::uint64_t i = 0; i < 20'000; ++i) {
    ActionEvent event = full_event(i);
    // 9u << 20 is 9,437,184 bytes, placed midway so that ordinary events are stored both before
    // and after it.
    if (i == 10'000) event.output = std::string(9u << 20, 'x');
    log.push_back(event);
    expected += action_event_to_json(event) + "\n";
  }
  EXPECT_EQ(texts_of(log), expected);
  EXPECT_EQ(log[10'000].output->size(), 9u << 20);
  EXPECT_EQ(log.back().index, 19'999u);

  ActionEventLog copy = log;
  EXPECT_EQ(copy, log);
  copy.push_back(full_event(20'000));
  copy.retime(1, ToolCallTiming{});
  EXPECT_NE(copy, log);
  // 2^90 needs more than 64 bits and the 9 set next does not; the second read shows that nothing
  // of the wide value lingers once a small one replaces it.
  copy.retime(3, ToolCallTiming{.duration_ms = static_cast<unsigned __int128>(1) << 90});
  EXPECT_EQ(copy[3].duration_ms, static_cast<unsigned __int128>(1) << 90);
  copy.retime(3, ToolCallTiming{.duration_ms = static_cast<unsigned __int128>(9)});
  EXPECT_EQ(copy[3].duration_ms, static_cast<unsigned __int128>(9));
  // The copy has grown and been retimed three times by now, yet the original's text must be
  // unchanged: writes to one must not reach storage the other still reads.
  EXPECT_EQ(texts_of(log), expected);
  EXPECT_EQ(copy.size(), 20'001u);
  EXPECT_EQ(copy.back().index, 20'000u);
  // Only event 1 lost its timing; its neighbour keeps its start time.
  EXPECT_FALSE(copy[1].started_at);
  EXPECT_TRUE(copy[2].started_at);

  ActionEventLog moved = std::move(copy);
  EXPECT_EQ(moved.size(), 20'001u);
  // A moved-from log must still take an assignment and end up complete.
  copy = log;  // assigned after a move
  EXPECT_EQ(copy, log);
}

}  // namespace
}  // namespace bridlewick
