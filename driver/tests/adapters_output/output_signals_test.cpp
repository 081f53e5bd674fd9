// Usage, session id and deferred tool calls read from a turn's output, one table of cases.
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"
#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/testing/recordings.hpp"

namespace bridlewick {
namespace {

// Checks the readers that take facts other than the answer from a turn's output: the JSON line
// splitter, token and cost usage, the session id and a deferred tool call. The splitter is tested
// first, on whole documents, mixed lines and broken bytes. The usage tests are tables run by a
// loop, one for figures inside the output and one for figures reported beside it. The last test
// uses direct expectations, mostly about which record or member wins when several could answer.
TEST(JsonLines, OneDocumentIsReadWholeElseLineByLine) {
  // Read line by line, this object would give nothing, as none of its four lines is a JSON
  // document alone; the count of 1 shows the whole text was tried.
  EXPECT_EQ(parse_json_lines("{\n  \"a\": 1,\n  \"b\": [2]\n}\n").size(), 1u);
  // The text as a whole is not one document, so it is split. The object spread over three lines is
  // then lost, the prose is skipped, and the line ending in a carriage return and the array
  // remain, which makes two.
  auto mixed = parse_json_lines("{\n  \"a\": 1\n}\nplain text\n{\"c\":3}\r\n[1]");
  // ASSERT, because the next line indexes the result and must not run on an empty one.
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0], base::Json::parse(R"({"c":3})"));
  // An array counts as one document here, not as one entry per element.
  EXPECT_EQ(parse_json_lines("[1,2]").size(), 1u);
  EXPECT_TRUE(parse_json_lines("  \n ").empty());
  // A line cut short by a kill and bytes that are not UTF-8 are skipped, not fatal.
  EXPECT_EQ(parse_json_lines("{\"a\":1}\n{\"b\":\n\xff\xfe{}\n").size(), 1u);
}

struct UsageRow {
  const char* name;
  const char* stdout_text;
  // Usage is filled by position: input, output, cache read, cache write, cost. Empty braces mean
  // the figure was not reported, which differs from a reported 0. After the source label comes the
  // list of figures that were refused, left out when there are none.
  std::optional<UsageReading> expected;
};

TEST(OutputSignals, Usage) {
  // A preferred name wins by being present, not by being valid: the string "4" is refused and the
  // 9 under the other name is still not used. A null count is passed over without a message.
  // Output whose figures are all bad still gives a reading, with empty usage and the messages,
  // while output with no figures gives none.
  const UsageRow rows[] = {
      // A redirected turn prints a record per part: the parts' own tokens add up, while the
      // cost is the session's running total, so the last one stands.
      {"records add up their tokens, the last cost stands",
       "{\"usage\":{\"input_tokens\":1},\"total_cost_usd\":0.000188}\n"
       "{\"usage\":{\"input_tokens\":7,\"output_tokens\":2},\"total_cost_usd\":0.000376}\n"
       "{\"usage\":{\"output_tokens\":1}}",
       UsageReading{Usage{8, 3, {}, {}, 0.000376}, "json"}},
      // A running total never falls: a later record that says less (an aborted part's record
      // of nothing) takes back no cost.
      {"a later record's lower cost takes back nothing",
       "{\"usage\":{\"input_tokens\":12,\"output_tokens\":7},\"total_cost_usd\":0.000188}\n"
       "{\"usage\":{\"input_tokens\":0,\"output_tokens\":0},\"total_cost_usd\":0}",
       UsageReading{Usage{12, 7, {}, {}, 0.000188}, "json"}},
      {"cached_input_tokens as cache read",
       R"({"usage":{"input_tokens":10,"cached_input_tokens":3}})",
       UsageReading{Usage{10, {}, 3, {}, {}}, "json"}},
      {"cache_read_input_tokens preferred",
       R"({"usage":{"cache_read_input_tokens":5,"cached_input_tokens":3,"cache_creation_input_tokens":4}})",
       UsageReading{Usage{{}, {}, 5, 4, {}}, "json"}},
      {"codex's cache_write_input_tokens as cache write",
       R"({"type":"turn.completed","usage":{"input_tokens":2500,"cached_input_tokens":2224,"cache_write_input_tokens":0,"output_tokens":52,"reasoning_output_tokens":16}})",
       UsageReading{Usage{2500, 52, 2224, 0, {}}, "json"}},
      {"cache_creation_input_tokens preferred over cache_write_input_tokens",
       R"({"usage":{"cache_creation_input_tokens":4,"cache_write_input_tokens":9}})",
       UsageReading{Usage{{}, {}, {}, 4, {}}, "json"}},
      {"a malformed cache_creation_input_tokens still hides cache_write_input_tokens",
       R"({"usage":{"input_tokens":1,"cache_creation_input_tokens":"4","cache_write_input_tokens":9}})",
       UsageReading{Usage{1, {}, {}, {}, {}},
                    "json",
                    {R"(`cache_creation_input_tokens` "4" is no token count)"}}},
      {"cost only", R"({"total_cost_usd":0.5})", UsageReading{Usage{{}, {}, {}, {}, 0.5}, "json"}},
      {"cost_usd fallback", R"({"cost_usd":2})", UsageReading{Usage{{}, {}, {}, {}, 2.0}, "json"}},
      {"bad counts and costs are no reading, and said",
       "{\"usage\":{\"input_tokens\":-1,\"output_tokens\":2.5,\"cache_read_input_tokens\":null},"
       "\"total_cost_usd\":-2.0}\n{\"cost_usd\":\"0.5\"}",
       UsageReading{Usage{},
                    "json",
                    {"`input_tokens` -1 is no token count", "`output_tokens` 2.5 is no token count",
                     "`total_cost_usd` -2.0 is no cost", "`cost_usd` \"0.5\" is no cost"}}},
      {"bad step figures are said too",
       "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"input\":\"9\",\"output\":3},\"cost\":-1}"
       "}",
       UsageReading{Usage{{}, 3, {}, {}, {}},
                    "json:summed-steps",
                    {"`input` \"9\" is no token count", "`cost` -1 is no cost"}}},
      {"summed steps",
       "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"input\":100}}}\n"
       "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"input\":50,\"cache\":{\"read\":1}},"
       "\"cost\":0.25}}",
       UsageReading{Usage{150, {}, 1, {}, 0.25}, "json:summed-steps"}},
      {"a record anywhere beats steps",
       "{\"usage\":{\"output_tokens\":9}}\n{\"type\":\"step_finish\",\"part\":{\"tokens\":{"
       "\"input\":100}}}",
       UsageReading{Usage{{}, 9, {}, {}, {}}, "json"}},
      {"nothing", "hello\n", std::nullopt},
  };
  for (const UsageRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(extract_usage(row.stdout_text), row.expected);
  }
}

// The usage a harness reports beside its output: the file the driver named for it (every
// model's counts summed) and the stats footer on its standard error, counted only when a figure
// is a plain count.
TEST(OutputSignals, UsageBesideTheOutput) {
  const Usage twelve_seven{12, 7, {}, {}, {}};
  // Each text goes through both readers, so a row also proves that the reader it was not meant for
  // finds nothing in it.
  const struct {
    const char* name;
    std::string text;
    // For two models the sums are 10 + 5 = 15 and 1 + 2 = 3; cache read is 3 from the one model
    // that names it, and cache write stays empty because neither does.
    std::optional<UsageReading> file;
    // One abbreviated figure spoils the whole footer: with 1.2k in, the plain 7 out is not
    // reported either.
    std::optional<UsageReading> footer;
  } rows[] = {
      {"copilot's usage file", testing::read_recording("copilot/usage-file-turn1.json"),
       UsageReading{Usage{12, 7, 0, 0, {}}, "usage-file"}, std::nullopt},
      {"two models summed",
       R"({"modelMetrics":{"a":{"usage":{"inputTokens":10,"outputTokens":1}},)"
       R"("b":{"usage":{"inputTokens":5,"outputTokens":2,"cacheReadTokens":3}}}})",
       UsageReading{Usage{15, 3, 3, {}, {}}, "usage-file"}, std::nullopt},
      {"a turn no request of which got through: nothing spent",
       testing::read_recording("copilot/usage-file-badkey.json"),
       UsageReading{Usage{0, 0, 0, 0, {}}, "usage-file"}, std::nullopt},
      {"a file cut short", R"({"modelMetrics":{"a":{"usage":{"inputTokens":1)", std::nullopt,
       std::nullopt},
      {"copilot's footer", testing::read_recording("copilot/text-ok.stderr"), std::nullopt,
       UsageReading{twelve_seven, "stderr:footer"}},
      {"an abbreviated figure", "Tokens     \u2191 1.2k \u2022 \u2193 7\n", std::nullopt,
       std::nullopt},
      {"a footer-like line of another kind", "Tokens are scarce \u2191 12\n", std::nullopt,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(usage_of_usage_file(row.text), row.file);
    EXPECT_EQ(usage_of_stderr_footer(row.text), row.footer);
  }
}

TEST(OutputSignals, SessionIdAndDeferredToolUse) {
  // The empty id is passed over, and the earliest record with a usable one wins, so "a" is
  // returned and not the later "b".
  EXPECT_EQ(
      extract_session_id("{\"session_id\":\"\"}\n{\"sessionID\":\"a\"}\n{\"thread_id\":\"b\"}"),
      "a");
  // A session_id that is not a string still hides the thread_id beside it, so "x" is not taken and
  // the search moves on to the next record.
  EXPECT_EQ(extract_session_id("{\"session_id\":1,\"thread_id\":\"x\"}\n{\"thread_id\":\"t\"}"),
            "t");
  EXPECT_EQ(extract_session_id("no json"), std::nullopt);

  EXPECT_EQ(find_deferred_tool_use(
                R"({"stop_reason":"tool_deferred","deferred_tool_use":{"name":"Bash"}})"),
            DeferredToolUse{"Bash"});
  // The terminal_reason member marks a deferral just as stop_reason does. An empty tool name still
  // reports a deferred call, only without a name, rather than nullopt.
  EXPECT_EQ(find_deferred_tool_use(
                R"({"terminal_reason":"tool_deferred","deferred_tool_use":{"name":""}})"),
            DeferredToolUse{});
  // With no reason given, the result decides: an empty one leaves the call deferred, while "done"
  // in the next case means the turn was answered.
  EXPECT_EQ(find_deferred_tool_use(R"({"deferred_tool_use":{"name":"X"},"result":""})"),
            DeferredToolUse{"X"});
  EXPECT_EQ(find_deferred_tool_use(R"({"deferred_tool_use":{"name":"X"},"result":"done"})"),
            std::nullopt);
  // The last record decides alone: it says deferred but names no tool, and the name "A" is not
  // carried over from the record before it.
  EXPECT_EQ(find_deferred_tool_use(
                "{\"stop_reason\":\"tool_deferred\",\"deferred_tool_use\":{\"name\":\"A\"}}\n"
                "{\"stop_reason\":\"tool_deferred\"}"),
            DeferredToolUse{});
}

}  // namespace
}  // namespace bridlewick
