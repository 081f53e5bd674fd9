// Turn timing from timed output lines, in provider and observed mode.
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"
#include "driver/domain/adapters/output/turn_timing.hpp"

namespace bridlewick {
namespace {

using u128 = unsigned __int128;

// Builds the timed output of a turn, one complete line for each chunk. The pair {200, line} gives
// 200 ms elapsed and a timestamp of 1000200 ms, so the two clocks cannot be mistaken for each
// other in an expectation.
std::vector<TimedChunk> chunks(std::initializer_list<std::pair<int, std::string>> lines) {
  std::vector<TimedChunk> out;
  for (const auto& [ms, line] : lines) {
    // The newline belongs to the chunk because it is what ends the line for a reader of the joined
    // bytes.
    out.push_back({static_cast<u128>(ms), base::format_rfc3339_millis(1000000 + ms), line + "\n"});
  }
  return out;
}

// Gives the stdout that the chunks add up to. Events must be collected from the same bytes as the
// chunks passed to the timing step, or the two would not describe the same lines.
std::string joined(const std::vector<TimedChunk>& c) {
  std::string out;
  for (const auto& chunk : c) out += chunk.bytes;
  return out;
}

// Yields three events: message m1, command c1 merged from its two lines, and message m2. That is
// why the tests find the call at events[1]. The command runs from 200 to 500.
const auto kCodexTurn = chunks({
    {0, R"({"type":"turn.started"})"},
    {100, R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"look"}})"},
    {200,
     R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls"}})"},
    {500,
     R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls","status":"completed"}})"},
    {700, R"({"type":"item.completed","item":{"id":"m2","type":"agent_message","text":"done"}})"},
    {800, R"({"type":"turn.completed","usage":{}})"},
});

TEST(TurnTiming, CodexProviderMode) {
  // The events are collected without any times; normalize_turn_events then fills them in place,
  // and the checks below read them back from this list.
  auto events = collect_action_events(joined(kCodexTurn), OutputFormat::Json)->events;
  TurnTiming t = normalize_turn_events(events, kCodexTurn, TurnStatus::Ok, u128(900),
                                       TimingTelemetry::CodexEvents, false);
  // Model: 0..200 (start to the command) and 500..700 (completion to the last message).
  EXPECT_EQ(t.model_ms, u128(400));
  // The command runs from 200 to 500, which is 300 ms.
  EXPECT_EQ(t.tool_ms, u128(300));
  // The first message arrives at 100 and the turn starts at 0.
  EXPECT_EQ(t.time_to_first_token_ms, u128(100));
  EXPECT_EQ(t.observed_tool_ms, u128(300));
  EXPECT_TRUE(t.telemetry_complete);
  const ActionEvent& call = events[1];
  EXPECT_EQ(call.duration_ms, u128(300));
  // The start is the timestamp of the chunk that held item.started, 1000000 + 200.
  EXPECT_EQ(call.started_at, base::format_rfc3339_millis(1000200));
  EXPECT_EQ(call.status, ToolCallStatus::Completed);
  // The source is named only for observed timing, so in provider mode it stays unset.
  EXPECT_FALSE(call.timing_source.has_value());
}

// A line that reaches the reader in pieces is timed by the piece that completes it.
TEST(TurnTiming, ALineSplitAcrossChunksTakesTheTimeOfItsLastPiece) {
  std::vector<TimedChunk> split;
  for (const TimedChunk& chunk : kCodexTurn) {
    // Only the line that completes the command is cut; the other chunks are copied unchanged.
    if (chunk.elapsed_ms != u128(500)) {
      split.push_back(chunk);
      continue;
    }
    const std::size_t third = chunk.bytes.size() / 3;
    split.push_back(
        {u128(300), base::format_rfc3339_millis(1000300), chunk.bytes.substr(0, third)});
    split.push_back(
        {u128(400), base::format_rfc3339_millis(1000400), chunk.bytes.substr(third, third)});
    // The last piece takes the rest, including what the division by three left over and the
    // newline. With 100 bytes the pieces have 33, 33 and 34.
    split.push_back({chunk.elapsed_ms, chunk.at, chunk.bytes.substr(2 * third)});
  }
  auto events = collect_action_events(joined(split), OutputFormat::Json)->events;
  TurnTiming t = normalize_turn_events(events, split, TurnStatus::Ok, u128(900),
                                       TimingTelemetry::CodexEvents, false);
  // Timing by the first piece would give 300 - 200 = 100 ms and by the second 200 ms; only the
  // last gives 500 - 200 = 300.
  EXPECT_EQ(t.tool_ms, u128(300));
  EXPECT_EQ(events[1].duration_ms, u128(300));
  EXPECT_EQ(events[1].finished_at, base::format_rfc3339_millis(1000500));
}

TEST(TurnTiming, ObservedModeAndCutOffCalls) {
  auto events = collect_action_events(joined(kCodexTurn), OutputFormat::Json)->events;
  TurnTiming t =
      normalize_turn_events(events, kCodexTurn, TurnStatus::Ok, u128(900), std::nullopt, true);
  // Without provider telemetry these three are unset rather than 0, and only the observed tool
  // time is filled.
  EXPECT_FALSE(t.model_ms || t.tool_ms || t.time_to_first_token_ms);
  EXPECT_EQ(t.observed_tool_ms, u128(300));
  EXPECT_FALSE(t.telemetry_complete);
  EXPECT_EQ(events[1].timing_source, TimingSource::StdoutObserved);

  // The command starts at 100 and has no completing line, as when a turn is stopped while a tool
  // runs.
  auto cut = chunks(
      {{0, R"({"type":"turn.started"})"},
       {50, R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"a"}})"},
       {100,
        R"({"type":"item.started","item":{"id":"c","type":"command_execution","command":"sleep"}})"}});
  for (auto [status, expected] : {std::pair{TurnStatus::Timeout, ToolCallStatus::Timeout},
                                  std::pair{TurnStatus::Cancelled, ToolCallStatus::Interrupted}}) {
    // Collected anew for each status, because the timing step writes into the events.
    auto ev = collect_action_events(joined(cut), OutputFormat::Json)->events;
    TurnTiming tt =
        normalize_turn_events(ev, cut, status, u128(1000), TimingTelemetry::CodexEvents, false);
    ASSERT_EQ(ev.size(), 2u);
    // A call left open takes its status from the way the turn ended.
    EXPECT_EQ(ev[1].status, expected);
    // The start was seen and is kept, but no end is made up for the event itself.
    EXPECT_TRUE(ev[1].started_at && !ev[1].finished_at && !ev[1].duration_ms);
    // For the total, the open call counts up to the end of the turn: 1000 - 100 = 900.
    EXPECT_EQ(tt.tool_ms, u128(900));
    EXPECT_TRUE(tt.telemetry_complete);
  }
}

TEST(TurnTiming, IntervalsAndOddLines) {
  // Two overlapping content-block calls: 0-100 and 50-150 give 150.
  auto c = chunks(
      {{0,
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"x","input":{}}]}})"},
       {50,
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b","name":"x","input":{}}]}})"},
       {100,
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","is_error":"no"}]}})"},
       {150,
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b"}]}}  {"x":1})"},
       {160,
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b"}]}} trailing)"},
       {150,
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b"}]}})"}});
  auto events = collect_action_events(joined(c), OutputFormat::StreamJson)->events;
  TurnTiming t = normalize_turn_events(events, c, TurnStatus::Ok, std::nullopt, std::nullopt, true);
  // The calls last 100 ms each, but the 50 ms they share count once, so the total is 150 and not
  // 200. Taking the line at 160 as the end of "b" would give 160.
  EXPECT_EQ(t.observed_tool_ms, u128(150));
  // The collector leaves the status of a content-block call unset; it is filled here from the
  // matching result.
  EXPECT_EQ(events[0].status, ToolCallStatus::Completed);  // "is_error" as a string

  // An opencode part whose end lies before its start lasts 0 ms; step finish after a step
  // without output records no model interval.
  auto o = chunks(
      {{0, R"({"type":"step_start","part":{"type":"step-start"}})"},
       {10, R"({"type":"step_finish","part":{"type":"step-finish"}})"},
       {20, R"({"type":"step_start","part":{"type":"step-start"}})"},
       {300,
        R"({"part":{"type":"tool","callID":"k","tool":"t","state":{"status":"completed","time":{"start":5000,"end":4000}}}})"},
       {310, R"({"type":"step_finish","part":{"type":"step-finish"}})"}});
  auto oe = collect_action_events(joined(o), OutputFormat::Json)->events;
  TurnTiming ot = normalize_turn_events(oe, o, TurnStatus::Ok, u128(400),
                                        TimingTelemetry::OpencodeParts, false);
  ASSERT_EQ(oe.size(), 1u);
  // The times are unsigned, so a plain 4000 - 5000 would wrap round to a huge number; the duration
  // stops at 0 instead.
  EXPECT_EQ(oe[0].duration_ms, u128(0));
  // The start comes from the part's own time field, not from the chunk, whose timestamp is
  // 1000300.
  EXPECT_EQ(oe[0].started_at, base::format_rfc3339_millis(5000));
  // The value is present and 0: neither the 10 ms of the first step nor the 290 ms of the second
  // are counted.
  EXPECT_EQ(ot.model_ms, u128(0));
}

}  // namespace
}  // namespace bridlewick
