/*
 * Pins the JSON forms of action events and usage readings, in both directions. Text is parsed into
 * a Json value, a deserializer turns that into a struct or an error, and the writers turn the
 * struct back into text that is compared exactly, key order included. Reading is the looser side:
 * it takes objects or positional arrays and skips unknown keys, whereas writing gives one fixed
 * object form with null for absent values. A change to a key, its order or its number format
 * therefore breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/domain/turn/action_event.hpp"
#include "driver/domain/turn/usage.hpp"

namespace bridlewick {
namespace {

base::Json parse(const std::string& text) {
  return base::Json::parse(text);
}

TEST(ActionEventJson, WritesTenKeysAndTheTimingSourceOnlyWhenKnown) {
  ActionEvent bare{.kind = "tool_call", .index = 0};
  // Absent fields are written as null, but timing_source is the exception: its key is left out
  // altogether when there is no source.
  EXPECT_EQ(action_event_to_json(bare),
            R"({"kind":"tool_call","name":null,"input":null,"output":null,"index":0,)"
            R"("tool_call_id":null,"started_at":null,"finished_at":null,"duration_ms":null,)"
            R"("status":null})");

  ActionEvent full{.kind = "tool_result",
                   .name = "Bash",
                   .input = parse(R"({"b":1,"a":[2.5,"x"]})"),
                   .output = "tab\there \"q\" \\ \x01 caf\xC3\xA9",
                   .index = 18446744073709551615ULL,
                   .tool_call_id = "t1",
                   .started_at = "2026-12-13T20:31:16.000Z",
                   .finished_at = "2026-12-13T20:31:17.250Z",
                   .duration_ms = static_cast<unsigned __int128>(1250),
                   .status = ToolCallStatus::Interrupted,
                   .timing_source = TimingSource::StdoutObserved};
  EXPECT_EQ(action_event_to_json(full),
            R"({"kind":"tool_result","name":"Bash","input":{"b":1,"a":[2.5,"x"]},)"
            R"("output":"tab\there \"q\" \\ \u0001 caf)"
            "\xC3\xA9"
            R"(","index":18446744073709551615,"tool_call_id":"t1",)"
            R"("started_at":"2026-12-13T20:31:16.000Z","finished_at":"2026-12-13T20:31:17.250Z",)"
            R"("duration_ms":1250,"status":"interrupted","timing_source":"stdout_observed"})");

  full.timing_source = TimingSource::ProviderMeasured;
  const std::string written = action_event_to_json(full);
  EXPECT_TRUE(written.ends_with(R"("timing_source":"provider_measured"})")) << written;

  // Whatever is written reads back as the same event.
  for (const ActionEvent& event : {bare, full}) {
    auto back = deserialize_action_event(parse(action_event_to_json(event)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, event);
  }
}

TEST(ActionEventJson, ReadsObjectAndPositionalForms) {
  // Kind and index are required, and 1.0 is no index although it is a whole number. Index and
  // duration_ms both stop at 2^64 - 1: 18446744073709551615 is read and one more is refused. A
  // status may be a string or an object with the status as its key, and its case matters. The
  // array form needs ten elements, or eleven with the timing source; nine and twelve are refused.
  const struct {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"kind":"tool_call","index":0})", true},
      {R"({"kind":"tool_call"})", false},
      {R"({"index":0})", false},
      {R"({"kind":null,"index":0})", false},
      {R"({"kind":"tool_call","index":0,"extra":[1,{"x":2}]})", true},
      {R"({"kind":"tool_call","index":-1})", false},
      {R"({"kind":"tool_call","index":1.0})", false},
      {R"({"kind":"tool_call","index":18446744073709551615})", true},
      {R"({"kind":"tool_call","index":18446744073709551616})", false},
      {R"({"kind":"tool_call","index":0,"duration_ms":18446744073709551615})", true},
      {R"({"kind":"tool_call","index":0,"duration_ms":18446744073709551616})", false},
      {R"({"kind":"tool_call","index":0,"duration_ms":-5})", false},
      {R"({"kind":"tool_call","index":0,"name":3})", false},
      {R"({"kind":"tool_call","index":0,"status":"completed"})", true},
      {R"({"kind":"tool_call","index":0,"status":{"failed":null}})", true},
      {R"({"kind":"tool_call","index":0,"status":"Completed"})", false},
      {R"({"kind":"tool_call","index":0,"timing_source":"stdout_observed"})", true},
      {R"({"kind":"tool_call","index":0,"timing_source":"measured"})", false},
      {R"(["tool_call",null,null,null,7,null,null,null,null,null])", true},
      {R"(["tool_call",null,null,null,7,null,null,null,null,null,"stdout_observed"])", true},
      {R"(["tool_call",null,null,null,7,null,null,null,null])", false},
      {R"(["tool_call",null,null,null,7,null,null,null,null,null,null,null])", false},
      {R"("tool_call")", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto read = deserialize_action_event(parse(c.json));
    // The error is appended only when the read failed, since a successful result holds none to ask
    // for.
    EXPECT_EQ(read.has_value(), c.ok) << c.json << (read ? "" : " -> " + read.error());
  }

  auto extra = deserialize_action_event(parse(R"({"kind":"tool_call","index":0,"extra":1})"));
  auto plain = deserialize_action_event(parse(R"({"kind":"tool_call","index":0})"));
  ASSERT_TRUE(extra && plain);
  // An unknown key leaves no trace in the event, so text from a writer with more keys still reads.
  EXPECT_EQ(*extra, *plain);
  EXPECT_FALSE(plain->timing_source);

  auto positional = deserialize_action_event(
      parse(R"(["tool_call",null,null,null,7,null,null,null,null,null,"stdout_observed"])"));
  ASSERT_TRUE(positional);
  // The index is the fifth element, after kind, name, input and output.
  EXPECT_EQ(positional->index, 7u);
  EXPECT_EQ(positional->timing_source, TimingSource::StdoutObserved);

  auto null_input = deserialize_action_event(parse(R"({"kind":"k","index":1,"input":null})"));
  ASSERT_TRUE(null_input);
  // An explicit null reads as no input at all, the same as a missing key, and is written back as
  // null.
  EXPECT_FALSE(null_input->input);
  EXPECT_NE(action_event_to_json(*null_input).find(R"("input":null)"), std::string::npos);

  auto missing = deserialize_action_event(parse(R"({"kind":"tool_call"})"));
  EXPECT_EQ(missing.error(), "missing field `index`");
}

TEST(UsageJson, WritesAllFiveKeysKeepingZeroApartFromNull) {
  // No usage field is required: an empty object reads as a usage with nothing known.
  auto empty = deserialize_usage(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(usage_to_json(*empty),
            R"({"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
            R"("cache_write_tokens":null,"cost_usd":null})");

  // A cost of 2 is written as 2.0, so it stays a floating-point number, and an input count of 0
  // stays 0 instead of turning into null. The array form needs exactly five values, and token
  // counts must be whole and not negative.
  const struct {
    const char* json;
    const char* written;  // nullptr: refused
  } cases[] = {
      {R"({"cost_usd":2})",
       R"({"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"cost_usd":2.0})"},
      {R"({"cost_usd":0.0125,"input_tokens":0})",
       R"({"input_tokens":0,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"cost_usd":0.0125})"},
      {R"([1,2,3,4,0.5])",
       R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5})"},
      {R"({"input_tokens":5,"note":"x"})",
       R"({"input_tokens":5,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"cost_usd":null})"},
      {"null", nullptr},
      {R"([1,2,3,4])", nullptr},
      {R"([1,2,3,4,5,6])", nullptr},
      {R"({"input_tokens":-1})", nullptr},
      {R"({"output_tokens":1.5})", nullptr},
      {R"({"cost_usd":"1"})", nullptr},
  };
  for (const auto& c : cases) {
    auto read = deserialize_usage(parse(c.json));
    if (c.written == nullptr) {
      EXPECT_FALSE(read) << c.json;
    } else {
      // Stops the test at a failed read, because the next line dereferences the result.
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(usage_to_json(*read), c.written) << c.json;
    }
  }

  // Dividing by zero gives infinity in IEEE arithmetic. JSON has no way to write that number, so
  // the cost becomes null and the text stays valid.
  Usage infinite{.cost_usd = 1.0 / 0.0};
  EXPECT_TRUE(usage_to_json(infinite).ends_with(R"("cost_usd":null})"));
}

}  // namespace
}  // namespace bridlewick
