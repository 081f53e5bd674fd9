/*
 * Checks the JSON writer in its compact and pretty forms, and the formatter for doubles on its
 * own. Small values are compared with exact expected text, covering layout, key order, string
 * escapes and number kinds. The double formatter is also run over random bit patterns, whose text
 * must read back to the same bits. Very deep arrays, built by a helper, show that nesting does not
 * exhaust the stack.
 */
#include "base/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json/json.hpp"

namespace {

using base::Json;

TEST(JsonWriter, CompactAndPrettyForms) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({2.0, 0.1, "x"});
  EXPECT_EQ(base::to_compact_json(v), R"({"b":1,"a":[2.0,0.1,"x"]})");
  EXPECT_EQ(base::to_pretty_json(v),
            "{\n  \"b\": 1,\n  \"a\": [\n    2.0,\n    0.1,\n    \"x\"\n  ]\n}");
}

TEST(JsonWriter, PrettyLayoutKeepsEmptyContainersOnTheirKeysLine) {
  Json v = Json::object();
  v["list"] = Json::array();
  v["map"] = Json::object();
  // Each level indents by two more spaces, and an object inside an array starts on a line of its
  // own.
  v["nested"] = Json::array({1, Json::object({{"k", nullptr}})});
  EXPECT_EQ(base::to_pretty_json(v),
            "{\n"
            "  \"list\": [],\n"
            "  \"map\": {},\n"
            "  \"nested\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(base::to_pretty_json(Json::object()), "{}");
  EXPECT_EQ(base::to_pretty_json(Json("x")), "\"x\"");
}

TEST(JsonWriter, CompactRecordHasNoBlankAnywhereAndKeepsInsertionOrder) {
  Json v = Json::object();
  v["run_id"] = "r-1";
  v["events_path"] = "/s/r-1/events.jsonl";
  v["pid"] = 42u;
  EXPECT_EQ(base::to_compact_json(v),
            R"({"run_id":"r-1","events_path":"/s/r-1/events.jsonl","pid":42})");
}

TEST(JsonWriter, StringEscapesAndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"tab\tlf\nu1\x01", R"("tab\tlf\nu1\u0001")"},
      {"\b\f\r\x1f\x7f", "\"\\b\\f\\r\\u001f\x7f\""},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"caf\xC3\xA9 \xF0\x9D\x84\x9E", "\"caf\xC3\xA9 \xF0\x9D\x84\x9E\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      // One replacement per ill-formed sequence, and the good character after it survives.
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82"
       "A",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong "/"
      {"\xF4\x90\x80\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
      {"end\xF0\x9F", "\"end\xEF\xBF\xBD\""},                    // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base::to_compact_json(Json(c.in)), c.out);
    // Keys are written by the same rules.
    Json object = Json::object();
    object[c.in] = 1;
    EXPECT_EQ(base::to_compact_json(object), "{" + c.out + ":1}");
  }
}

TEST(JsonWriter, NumbersKeepTheirKind) {
  // The extremes of both 64-bit integer types must not pass through a double, which would round
  // the unsigned maximum. Negative zero keeps its sign, while the infinities and NaN become null.
  Json v = Json::array({std::numeric_limits<std::uint64_t>::max(),
                        std::numeric_limits<std::int64_t>::min(), 0, -7, 2.0, -0.0, 1.5,
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN(), true, false, nullptr});
  EXPECT_EQ(base::to_compact_json(v),
            "[18446744073709551615,-9223372036854775808,0,-7,2.0,-0.0,1.5,null,null,null,true,"
            "false,null]");
}

TEST(JsonWriter, ShortestDoubleForms) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain notation holds from 0.00001 up to 1e15; 1e-6 and 1e16 already switch to an exponent.
  // Digits stop as soon as the value is unique, so 1234567890123456789.0 ends in ...4568e18. NaN
  // and the infinities get names here, though the JSON writer turns them into null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {3.0, "3.0"},
      {24.0, "24.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.0125, "0.0125"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e-8, "1.5e-8"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1234567890123456789.0, "1.2345678901234568e18"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::format_shortest_double(c.value), c.text);
  }
}

TEST(JsonWriter, ShortestDoubleReadsBackToTheSameBits) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Drawing raw bits instead of values spreads the samples over all exponents and both signs.
    const std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // Infinities and NaN have no fraction or exponent in their text, so the last check below would
    // fail on them.
    if (!std::isfinite(value)) continue;
    const std::string text = base::format_shortest_double(value);
    double back = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ec, std::errc{}) << text;
    // Parsing must use up the whole text; a number followed by stray characters would otherwise
    // pass.
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    std::uint64_t back_bits = 0;
    std::memcpy(&back_bits, &back, sizeof back);
    // Bits are compared because == would take 0.0 and -0.0 for equal.
    ASSERT_EQ(back_bits, bits) << text;
    // Always a fraction or an exponent, so the text never reads as an integer.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

// Builds from the inside out in a loop, so the helper itself needs no deep stack. Depth 1 gives []
// and depth 3 gives [[[]]]. Moving the value avoids copying the whole tower at each step.
Json nested_arrays(int depth) {
  Json value = Json::array();
  for (int i = 1; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonWriter, WritesArbitrarilyDeepValuesWithoutRecursing) {
  constexpr int kDepth = 200000;
  EXPECT_EQ(base::to_compact_json(nested_arrays(kDepth)),
            std::string(kDepth, '[') + std::string(kDepth, ']'));
  // The pretty form grows with the square of the depth, so a smaller tower shows its layout.
  const std::string pretty = base::to_pretty_json(nested_arrays(3000));
  // At 3000 levels the indentation alone comes to about 18 million characters, so only the two
  // ends are compared; the three-level tower below is checked in full.
  EXPECT_TRUE(pretty.starts_with("[\n  [\n    [\n"));
  EXPECT_TRUE(pretty.ends_with("\n  ]\n]"));
  EXPECT_EQ(base::to_pretty_json(nested_arrays(3)), "[\n  [\n    []\n  ]\n]");
}

}  // namespace
