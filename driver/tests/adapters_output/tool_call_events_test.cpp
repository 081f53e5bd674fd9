// Tool-call events of each dialect, their pairing and the events source label.
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"

namespace bridlewick {
namespace {

using OF = OutputFormat;
using TS = ToolCallStatus;

// The fields a case checks, in a compact form: kind, name, input, output, status, id.
struct Ev {
  // The rows fill these fields in this order, so a {} in any place after the kind means "not set".
  // That differs from an empty text: in the content-blocks row the result with content [] expects
  // {} as its output, while the one with content "" expects "".
  std::string kind;
  std::optional<std::string> name;
  std::optional<std::string> input;  // compact JSON
  std::optional<std::string> output;
  std::optional<TS> status;
  std::optional<std::string> id;
  // The defaulted comparison covers every member, so a field added here is compared in all rows
  // without further code.
  bool operator==(const Ev&) const = default;
};

// Reduces events to the compared fields and, on the way, checks the numbering of the whole list. A
// wrong index therefore fails here even when the fields of the row match.
std::vector<Ev> brief(const std::vector<ActionEvent>& events) {
  std::vector<Ev> out;
  std::uint64_t index = 0;
  for (const ActionEvent& e : events) {
    // Positions must run 0, 1, 2 without gaps after calls were merged or moved to the end. In the
    // row with an unfinished call the message has index 0 and the call index 1, although the
    // call's line came first.
    EXPECT_EQ(e.index, index++);
    // The input is compared as text, so the expected string fixes the order of keys and the
    // spacing as well as the values.
    out.push_back({e.kind, e.name,
                   e.input ? std::optional(base::to_compact_json(*e.input)) : std::nullopt,
                   e.output, e.status, e.tool_call_id});
  }
  return out;
}

// One row is a complete stdout with the result expected for it. A row without a source expects no
// collection at all, and its events are never looked at.
struct ToolCallCase {
  const char* name;
  OF format;
  const char* stdout_text;
  // The expected label is the output format, a colon and the dialect, as in "json:codex-items".
  std::optional<std::string> source;
  // Events stand in the order in which they became final, not the order of first mention. Call "u"
  // is pending on the first line and never finishes, so it follows the message "hi" from the
  // second line.
  std::vector<Ev> events;
};

// Runs each row through the one-pass collector, then replays the same text line by line through
// the extractor to check that reading a line and consuming it give equal events. Rows without a
// source stop after the first half.
TEST(ToolCallEvents, DialectsAndPairing) {
  // In the first row the running line brings the input and the completed line the output; both
  // carry id c1, so one event holds both. Two completed lines with one id stay two events. For
  // text part "p" the first ended version wins, so "a" is kept and "ab" and "abc" are dropped,
  // while "q" has a start but no end and is left out. In the codex row exit code 2 gives Failed,
  // but 0.5 is no whole number, so it sets no status and is missing from the input.
  const ToolCallCase rows[] = {
      {"opencode running then finished merges",
       OF::Json,
       "{\"part\":{\"type\":\"tool\",\"tool\":\"bash\",\"callID\":\"c1\",\"state\":{\"status\":"
       "\"running\",\"input\":{\"cmd\":\"ls\"}}}}\n"
       "{\"part\":{\"type\":\"tool\",\"tool\":\"bash\",\"callID\":\"c1\",\"state\":{\"status\":"
       "\"completed\",\"output\":\"a b\"}}}",
       "json:opencode-parts",
       {{"tool_call", "bash", R"({"cmd":"ls"})", "a b", {}, "c1"}}},
      {"opencode finished twice gives two events",
       OF::Json,
       "{\"part\":{\"type\":\"tool\",\"tool\":\"t\",\"callID\":\"c\",\"state\":{\"status\":"
       "\"completed\"}}}\n"
       "{\"part\":{\"type\":\"tool\",\"tool\":\"t\",\"callID\":\"c\",\"state\":{\"status\":"
       "\"completed\"}}}",
       "json:opencode-parts",
       {{"tool_call", "t", {}, {}, {}, "c"}, {"tool_call", "t", {}, {}, {}, "c"}}},
      {"opencode text part deduped, streaming part skipped",
       OF::Json,
       "{\"part\":{\"id\":\"p\",\"type\":\"text\",\"text\":\"a\",\"time\":{\"end\":1}}}\n"
       "{\"part\":{\"id\":\"p\",\"type\":\"text\",\"text\":\"ab\",\"time\":{\"end\":2}}}\n"
       "{\"part\":{\"id\":\"q\",\"type\":\"reasoning\",\"text\":\"hm\",\"time\":{\"start\":1}}}\n"
       "{\"part\":{\"id\":\"p\",\"type\":\"text\",\"text\":\"abc\",\"time\":{\"end\":3}}}",
       "json:opencode-parts",
       {{"message", {}, {}, "a", {}, {}}}},
      {"opencode only steps: nothing",
       OF::Json,
       "{\"type\":\"step_start\",\"part\":{\"type\":\"step-start\"}}\n{\"type\":\"step_finish\","
       "\"part\":{\"type\":\"step-finish\"}}",
       std::nullopt,
       {}},
      {"unfinished call listed last",
       OF::Json,
       "{\"part\":{\"type\":\"tool\",\"tool\":\"t\",\"callID\":\"u\",\"state\":{\"status\":"
       "\"pending\"}}}\n"
       "{\"part\":{\"type\":\"text\",\"text\":\"hi\"}}",
       "json:opencode-parts",
       {{"message", {}, {}, "hi", {}, {}}, {"tool_call", "t", {}, {}, {}, "u"}}},
      {"cursor completed call",
       OF::StreamJson,
       "{\"type\":\"tool_call\",\"subtype\":\"started\",\"call_id\":\"k\",\"tool_call\":{"
       "\"shellToolCall\":{\"args\":{\"command\":\"ls\"}}}}\n"
       "{\"type\":\"tool_call\",\"subtype\":\"completed\",\"call_id\":\"k\",\"tool_call\":{\"x\":1,"
       "\"shellToolCall\":{\"args\":{\"command\":\"ls\"},\"result\":{\"success\":{\"stdout\":\"f\"}"
       "}}}}",
       "stream-json:cursor-tool-calls",
       {{"tool_call", "shell", R"({"command":"ls"})", "f", TS::Completed, "k"}}},
      // Print mode without --force: the shell call comes back rejected at once.
      {"cursor rejected call",
       OF::StreamJson,
       "{\"type\":\"tool_call\",\"subtype\":\"completed\",\"call_id\":\"call-shell-3\",\"tool_"
       "call\":{\"shellToolCall\":{\"result\":{\"rejected\":{\"command\":\"python3 hello.py\","
       "\"reason\":\"\",\"isReadonly\":false}}}}}",
       "stream-json:cursor-tool-calls",
       {{"tool_call", "shell", {}, {}, TS::Failed, "call-shell-3"}}},
      {"codex command with exit code",
       OF::Json,
       "{\"type\":\"item.started\",\"item\":{\"id\":\"i1\",\"type\":\"command_execution\","
       "\"command\":\"make\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"id\":\"i1\",\"type\":\"command_execution\","
       "\"command\":\"make\",\"exit_code\":2,\"aggregated_output\":\"err\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"id\":\"i2\",\"type\":\"command_execution\","
       "\"command\":\"x\",\"exit_code\":0.5}}",
       "json:codex-items",
       {{"tool_call", "command_execution", R"({"command":"make","exit_code":2})", "err", TS::Failed,
         "i1"},
        {"tool_call", "command_execution", R"({"command":"x"})", {}, {}, "i2"}}},
      {"codex status words and other tools",
       OF::Json,
       "{\"type\":\"item.completed\",\"item\":{\"id\":\"a\",\"type\":\"mcp_tool_call\",\"tool\":"
       "\"search\",\"arguments\":{\"q\":1},\"status\":\"cancelled\",\"error\":{\"message\":"
       "\"boom\"}}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"id\":\"b\",\"type\":\"mcp_tool_call\",\"result\":"
       "\"ok\",\"status\":\"completed\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"id\":\"c\",\"type\":\"web_search\",\"query\":"
       "\"q\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"id\":\"d\",\"type\":\"collab_tool_call\","
       "\"receiver_thread_ids\":[1],\"prompt\":\"p\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"id\":\"e\",\"type\":\"reasoning\",\"text\":"
       "\"think\"}}",
       "json:codex-items",
       {{"tool_call", "search", R"({"q":1})", "boom", TS::Interrupted, "a"},
        {"tool_call", "mcp_tool_call", {}, R"("ok")", TS::Completed, "b"},
        {"tool_call", "web_search", R"({"query":"q"})", {}, {}, "c"},
        {"tool_call",
         "collab_tool_call",
         R"({"receiver_thread_ids":[1],"prompt":"p"})",
         {},
         {},
         "d"},
        {"reasoning", {}, {}, "think", {}, {}}}},
      {"app-server items; blank message still names the dialect",
       OF::Json,
       "{\"method\":\"item/completed\",\"params\":{\"item\":{\"type\":\"agentMessage\",\"text\":\" "
       " \"}}}\n"
       "{\"method\":\"item/"
       "completed\",\"params\":{\"item\":{\"id\":\"x\",\"type\":\"commandExecution\",\"command\":"
       "\"ls\",\"exitCode\":0,\"aggregatedOutput\":\"o\"}}}\n"
       "{\"method\":\"item/"
       "completed\",\"params\":{\"item\":{\"type\":\"reasoning\",\"summary\":[],\"content\":[\"a\","
       "\"b\"]}}}",
       "json:codex-app-server-items",
       {{"tool_call", "command_execution", R"({"command":"ls","exit_code":0})", "o", TS::Completed,
         "x"},
        {"reasoning", {}, {}, "a\nb", {}, {}}}},
      {"content blocks pair results with calls",
       OF::StreamJson,
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"thinking\",\"thinking\":"
       "\"hm\"},{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Read\",\"input\":{\"f\":1}}]}}\n"
       "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"user text is no "
       "message\"},{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":[],\"is_error\":"
       "\"yes\"},{\"type\":\"tool_result\",\"tool_use_id\":\"zz\",\"content\":\"\",\"is_error\":"
       "true}]}}",
       "stream-json:content-blocks",
       {{"reasoning", {}, {}, "hm", {}, {}},
        {"tool_call", "Read", R"({"f":1})", {}, {}, "t1"},
        {"tool_result", "Read", {}, {}, TS::Completed, "t1"},
        {"tool_result", {}, {}, "", TS::Failed, "zz"}}},
      {"a reused call id names each result after the latest call of that id",
       OF::StreamJson,
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"r\","
       "\"name\":\"Read\",\"input\":{}}]}}\n"
       "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":"
       "\"r\",\"content\":\"a\"}]}}\n"
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"r\","
       "\"name\":\"Write\",\"input\":{}}]}}\n"
       "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":"
       "\"r\",\"content\":\"b\"}]}}",
       "stream-json:content-blocks",
       {{"tool_call", "Read", "{}", {}, {}, "r"},
        {"tool_result", "Read", {}, "a", TS::Completed, "r"},
        {"tool_call", "Write", "{}", {}, {}, "r"},
        {"tool_result", "Write", {}, "b", TS::Completed, "r"}}},
      {"string message content blocks a line",
       OF::StreamJson,
       R"({"type":"assistant","message":{"content":"s"},"content":[{"type":"text","text":"t"}]})",
       std::nullopt,
       {}},
      {"plain text", OF::Text, "hello\nworld", std::nullopt, {}},
  };
  for (const ToolCallCase& row : rows) {
    // Failures inside the loop, and inside brief, are reported with the name of the row.
    SCOPED_TRACE(row.name);
    auto collected = collect_action_events(row.stdout_text, row.format);
    if (!row.source) {
      // Nothing to report is an absent value, not a collection with an empty list. This holds for
      // plain text and also for valid JSON lines that carry only step markers.
      EXPECT_FALSE(collected.has_value());
      continue;
    }
    // This has to be fatal because the next lines dereference the optional. It also ends the test,
    // so rows after the failing one do not run.
    ASSERT_TRUE(collected.has_value());
    EXPECT_EQ(collected->source, *row.source);
    EXPECT_EQ(brief(collected->events.to_vector()), row.events);
    // Lines handed over to the extractor give the events of lines it only reads.
    ExtractionContext read_context;
    // Each way of reading needs its own context, since extraction stores pending calls and the
    // dialect in it. With a shared one, the second pass over a line would meet the state left by
    // the first.
    ExtractionContext taken_context;
    std::vector<ActionEvent> read;
    std::vector<ActionEvent> taken;
    take_each_ndjson_value(row.stdout_text, [&](base::Json&& value) {
      // The reading call must come before the consuming one: after the move below, the value can
      // no longer be relied on.
      for (ActionEvent& e : extract_tool_calls(read_context, value)) read.push_back(std::move(e));
      for (ActionEvent& e : extract_tool_calls(taken_context, std::move(value))) {
        taken.push_back(std::move(e));
      }
    });
    // The unfinished calls too, which wait in the context with what they took.
    auto read_all =
        finish_action_events(read_context, CollectedEvents{std::move(read), {}}, row.format);
    // Both sides go through the same closing step, which adds the calls still pending in each
    // context. The source is left empty since only the events are compared.
    auto taken_all =
        finish_action_events(taken_context, CollectedEvents{std::move(taken), {}}, row.format);
    // The condition below tests read_all alone, so this check is what makes it valid to
    // dereference taken_all there.
    ASSERT_EQ(taken_all.has_value(), read_all.has_value());
    if (read_all) {
      // Here the events themselves are compared instead of their brief form.
      EXPECT_EQ(taken_all->events, read_all->events);
    }
  }
}

// The output is one JSON array instead of one object per line, and its element is read as a line
// would be. The dialect is the one of the stream-json rows, but the label starts with "json:"
// because that is the format passed in.
TEST(ToolCallEvents, WholeArrayIsReadElementByElement) {
  auto collected = collect_action_events(
      R"([{"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Bash","input":{}}]}}])",
      OF::Json);
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->source, "json:content-blocks");
  // The tool_use block is an event of its own, even with no result for it in the output.
  ASSERT_EQ(collected->events.size(), 1u);
}

// Feeds values one at a time through a single context, without the closing step that would release
// waiting calls.
TEST(ToolCallEvents, LiveExtractionNeverEmitsUnfinishedCalls) {
  ExtractionContext context;
  auto events = extract_tool_calls(
      context,
      base::Json::parse(
          R"({"type":"item.started","item":{"id":"i","type":"command_execution","command":"ls"}})"));
  EXPECT_TRUE(events.empty());
  // The started call is kept in the context until a later line completes it or the closing step
  // lists it.
  EXPECT_EQ(context.pending.size(), 1u);
  // The dialect is settled by the first recognised line, even though that line produced no event.
  EXPECT_EQ(context.dialect, kDialectCodexItems);
  // The dialect stays the first one seen.
  events = extract_tool_calls(context, base::Json::parse(R"({"part":{"type":"text","text":"x"}})"));
  // A line in the shape of another dialect is still extracted; only the recorded dialect is
  // unaffected by it.
  ASSERT_EQ(events.size(), 1u);
  // The pending call has not used up a number, so the first event that is emitted gets index 0.
  EXPECT_EQ(events[0].index, 0u);
  EXPECT_EQ(context.dialect, kDialectCodexItems);
  // An array without objects gives an empty list and no error.
  EXPECT_TRUE(extract_tool_calls(context, base::Json::parse("[1,2]")).empty());
}

}  // namespace
}  // namespace bridlewick
