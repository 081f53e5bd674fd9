#include "base/json/json_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/json/json_writer.hpp"

namespace {

using base::Json;
using base::JsonReadOptions;
using base::parse_json;

const JsonReadOptions kStrict{.refuse_duplicate_keys = true};

TEST(JsonReader, IntegersStayIntegersWhileTheyFit) {
  struct Case {
    const char* text;
    Json::value_t type;
    const char* written;  // the compact form of what was read
  };
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"-0", Json::value_t::number_integer, "0"},
      {"42", Json::value_t::number_unsigned, "42"},
      {"-42", Json::value_t::number_integer, "-42"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      // Beyond 64 bits: the nearest float, so an integer reader refuses it.
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e19"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e18"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"1e2", Json::value_t::number_float, "100.0"},
      {"1E-2", Json::value_t::number_float, "0.01"},
      {"-1.5e+3", Json::value_t::number_float, "-1500.0"},
      {"0.1", Json::value_t::number_float, "0.1"},
      // Too small to hold: zero with its sign.
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"-1e-400", Json::value_t::number_float, "-0.0"},
      {"0.0000e99999999999999999999", Json::value_t::number_float, "0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse_json(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().render();
    EXPECT_EQ(value->type(), c.type);
    EXPECT_EQ(base::to_compact_json(*value), c.written);
  }
}

TEST(JsonReader, StringsDecodeEveryEscape) {
  const auto value = parse_json(R"(["\u00e9\ud834\udd1e\/\b\f\n\r\t\"\\", "\u0000", "caf)"
                                "\xC3\xA9"
                                R"("])");
  ASSERT_TRUE(value.has_value()) << value.error().render();
  EXPECT_EQ((*value)[0], "\xC3\xA9\xF0\x9D\x84\x9E/\b\f\n\r\t\"\\");
  EXPECT_EQ((*value)[1].get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ((*value)[2], "caf\xC3\xA9");
}

struct ErrorCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

void expect_errors(const std::vector<ErrorCase>& cases, const JsonReadOptions& options = {}) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse_json(c.text, options);
    ASSERT_FALSE(value.has_value()) << base::to_compact_json(*value);
    EXPECT_EQ(value.error().message, c.message);
    EXPECT_EQ(value.error().line, c.line);
    EXPECT_EQ(value.error().column, c.column);
  }
}

TEST(JsonReader, ErrorsNameTheCauseAndThePosition) {
  expect_errors({
      {"", "EOF while parsing a value", 1, 1},
      {"  \n ", "EOF while parsing a value", 2, 2},
      {"{} x", "trailing characters", 1, 4},
      {"{}{}", "trailing characters", 1, 3},
      {std::string("[1]\0", 4), "trailing characters", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,\n}", "trailing comma", 2, 1},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"[\n  tru]", "expected `true`", 2, 6},
      {"nan", "expected `null`", 1, 2},
      {"[x]", "expected value", 1, 2},
      {"'a'", "expected value", 1, 1},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4},
      {"\"\\x\"", "invalid escape", 1, 2},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"\"\\uD800\"", "lone surrogate in hex escape", 1, 2},
      {"\"\\uDC00\\uD800\"", "lone surrogate in hex escape", 1, 2},
      {"\"\\uD800\\u0041\"", "lone surrogate in hex escape", 1, 2},
      {"\"\\uD800", "EOF while parsing a string", 1, 8},
      {"[01]", "invalid number", 1, 3},
      {"[-x]", "invalid number", 1, 3},
      {"[1.]", "invalid number", 1, 4},
      {"[1e]", "invalid number", 1, 4},
      {"[.5]", "expected value", 1, 2},
      {"-", "EOF while parsing a value", 1, 2},
      {"[1e400]", "number out of range", 1, 2},
      {"[-1e400]", "number out of range", 1, 2},
      {"\"abc", "EOF while parsing a string", 1, 5},
      {"\"ab\\", "EOF while parsing a string", 1, 5},
      {"{\"a\":1", "EOF while parsing an object", 1, 7},
      {"{", "EOF while parsing an object", 1, 2},
      {"[1", "EOF while parsing a list", 1, 3},
      {"[\"\xff\"]", "invalid UTF-8 in string", 1, 3},
      {"[\"\xED\xA0\x80\"]", "invalid UTF-8 in string", 1, 3},
      // A no-break space or a byte-order mark is not JSON white space.
      {"\xC2\xA0{}", "expected value", 1, 1},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      // Columns count characters: the two-byte é is one column.
      {"{\n\"\xC3\xA9\": x}", "expected value", 2, 6},
  });
}

TEST(JsonReader, ErrorRendersMessageLineAndColumn) {
  const auto value = parse_json("[1,\n 2,\n x]");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().render(), "expected value at line 3 column 2");
}

TEST(JsonReader, LaterKeyWinsAtTheEarlierPositionByDefault) {
  const auto value = parse_json(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_TRUE(value.has_value()) << value.error().render();
  EXPECT_EQ(base::to_compact_json(*value), R"({"a":{"c":3},"b":2})");
}

TEST(JsonReader, RefusedDuplicateKeyIsNamedAtItsPosition) {
  expect_errors(
      {
          {R"({"a":1,"b":2,"a":3})", "duplicate field `a`", 1, 14},
          {"[{\"x\":[{\"k\":1,\n\"k\":2}]}]", "duplicate field `k`", 2, 1},
          {R"({"a b":1,"a b":1})", "duplicate field `a b`", 1, 10},
          // An escape that spells the same key is the same key.
          {R"({"a":1,"\u0061":2})", "duplicate field `a`", 1, 8},
      },
      kStrict);
  // The same key in two objects is no repetition.
  EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2,"b":{"a":3}}])", kStrict).has_value());
}

TEST(JsonReader, LargeObjectsFindRepeatedKeysToo) {
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string tail = "\"k5\":\"again\"}";

  const auto refused = parse_json(text + tail, kStrict);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "duplicate field `k5`");

  const auto read = parse_json(text + tail);
  ASSERT_TRUE(read.has_value()) << read.error().render();
  EXPECT_EQ(read->size(), 200u);
  EXPECT_EQ(read->begin().key(), "k0");
  EXPECT_EQ((*read)["k5"], "again");
  EXPECT_EQ(std::next(read->begin(), 5).key(), "k5");
  EXPECT_EQ((*read)["k199"], 199);
}

TEST(JsonReader, NestingDepthIsLimited) {
  const auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse_json(nested(128, "[", "]")).has_value());
  EXPECT_TRUE(parse_json(nested(128, "{\"a\":", "}")).has_value());
  expect_errors({
      {nested(129, "[", "]"), "recursion limit exceeded", 1, 129},
      {nested(129, "{\"a\":", "}"), "recursion limit exceeded", 1, 129 * 5 - 4},
      {nested(65, "[{\"a\":", "}]"), "recursion limit exceeded", 1, 64 * 6 + 1},
  });

  const JsonReadOptions shallow{.max_depth = 2};
  EXPECT_TRUE(parse_json("[[1]]", shallow).has_value());
  const auto deep = parse_json("[[[1]]]", shallow);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().render(), "recursion limit exceeded at line 1 column 3");
  EXPECT_TRUE(parse_json("\"scalars need no depth\"", JsonReadOptions{.max_depth = 0}).has_value());
}

TEST(JsonReader, HostileInputIsRefusedWithoutCrashing) {
  // Towers far beyond the limit are refused at the limit, without walking them.
  const auto arrays = parse_json(std::string(1'000'000, '['));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error().message, "recursion limit exceeded");
  std::string objects;
  for (int i = 0; i < 200'000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_json(objects).error().message, "recursion limit exceeded");

  // Every proper prefix of a document is incomplete and refused.
  const std::string document =
      R"({"a":[1,-2.5e-3,true,false,null,"x\u00e9\ud834\udd1e\n"],"b":{"c":{}},"d":[],"e":18446744073709551616})";
  ASSERT_TRUE(parse_json(document).has_value());
  for (std::size_t length = 0; length < document.size(); ++length) {
    const auto value = parse_json(document.substr(0, length));
    EXPECT_FALSE(value.has_value()) << document.substr(0, length);
  }

  // Random bytes drawn mostly from JSON's own alphabet: every answer is a value or an error.
  const std::string alphabet =
      "{}[]:,\"\\/ \t\n0123456789-+.eEtruefalsnu\x01\x7f\xC3\xA9\xff\xED\xA0";
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 24, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    const auto value = parse_json(text, kStrict);
    if (value) {
      EXPECT_EQ(parse_json(base::to_compact_json(*value)).value(), *value) << text;
    } else {
      EXPECT_FALSE(value.error().message.empty());
    }
  }
}

TEST(JsonReader, ValueAtAPositionReportsWhereItEnded) {
  const std::string text = "{\"a\":1} [2]\n\"three\"  \n";
  auto first = base::parse_json_value_at(text, 0);
  ASSERT_TRUE(first.has_value()) << first.error().render();
  EXPECT_EQ(first->value, Json::parse(R"({"a":1})"));
  EXPECT_EQ(first->end, 7u);

  auto second = base::parse_json_value_at(text, first->end);
  ASSERT_TRUE(second.has_value()) << second.error().render();
  EXPECT_EQ(second->value, Json::array({2}));
  EXPECT_EQ(second->end, 11u);

  auto third = base::parse_json_value_at(text, second->end);
  ASSERT_TRUE(third.has_value()) << third.error().render();
  EXPECT_EQ(third->value, "three");
  EXPECT_EQ(third->end, 19u);

  // Nothing but white space is left: positions count from the start of the whole text.
  auto none = base::parse_json_value_at(text, third->end);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().render(), "EOF while parsing a value at line 3 column 1");
  EXPECT_EQ(base::parse_json_value_at(text, 1000).error().message, "EOF while parsing a value");

  auto broken = base::parse_json_value_at("1\n[x", 1);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().render(), "expected value at line 2 column 2");

  // A number ends where its digits end; what follows is the caller's business.
  auto number = base::parse_json_value_at("12abc", 0);
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->value, 12);
  EXPECT_EQ(number->end, 2u);
}

TEST(JsonReader, SourceTreePlacesEveryValueAndKeyWhereItEnds) {
  // Multi-byte text before a value counts as one column per character.
  const std::string text = "{\"a\": [1, true],\n \"é\": {\"b\": \"x\"}, \"n\": null}";
  auto read = base::parse_json_with_source(text, kStrict);
  ASSERT_TRUE(read) << read.error().render();
  const base::SourceNode& root = read->source;
  EXPECT_EQ(root.pos, (base::SourcePos{2, 28}));  // the closing brace
  ASSERT_EQ(root.keys.size(), 3u);
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.keys[0].text, "a");
  EXPECT_EQ(root.keys[0].pos, (base::SourcePos{1, 4}));
  EXPECT_EQ(root.children[0].pos, (base::SourcePos{1, 15}));
  ASSERT_EQ(root.children[0].children.size(), 2u);
  EXPECT_EQ(root.children[0].children[0].pos, (base::SourcePos{1, 8}));
  EXPECT_EQ(root.children[0].children[1].pos, (base::SourcePos{1, 14}));
  EXPECT_EQ(root.keys[1].pos, (base::SourcePos{2, 4}));
  EXPECT_EQ(root.children[1].pos, (base::SourcePos{2, 16}));
  EXPECT_EQ(root.children[1].children[0].pos, (base::SourcePos{2, 15}));
  EXPECT_EQ(root.children[2].pos, (base::SourcePos{2, 27}));

  // The same refusals as the plain reader, trailing characters included.
  auto twice = base::parse_json_with_source("{\"a\":1,\"a\":2}", kStrict);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().render(), "duplicate field `a` at line 1 column 8");
  auto trailing = base::parse_json_with_source("{}\n{}", kStrict);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().render(), "trailing characters at line 2 column 1");

  // Without refusing repeats the later value stands where the key first stood.
  auto later = base::parse_json_with_source("{\"a\":1,\"b\":2,\"a\":[3]}");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->value, Json::parse(R"({"a":[3],"b":2})"));
  ASSERT_EQ(later->source.children.size(), 2u);
  EXPECT_EQ(later->source.children[0].pos, (base::SourcePos{1, 20}));
  EXPECT_EQ(later->source.children[1].pos, (base::SourcePos{1, 12}));
}

}  // namespace

// The texts kept of the numbers a double may not hold as written, each where its value is: a
// float of more than 15 significant digits, one too small for a double to hold whole or at all,
// one of 2^53 or more; never an integer that fits 64 bits nor a short float. A repeated key's
// text is replaced along with its value, and the kept numbers of a member or item are found
// through its position, in the value read and in a copy of it.
TEST(JsonReader, KeepsTheTextsOfNumbersADoubleMayNotHoldAsWritten) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> kept;  // in document order
  };
  const Case cases[] = {
      {"[1, -2, 0.5, 1.25e3, 0.0, -0.0, 1e-5, 123456789012345, 0.100000000000000]", {}},
      {"[18446744073709551615, -9223372036854775808, 123456789012345.6]", {"123456789012345.6"}},
      {"[0.1000000000000000055511151231257827021181583404541015625, 1.0000000000000001]",
       {"0.1000000000000000055511151231257827021181583404541015625", "1.0000000000000001"}},
      {"[5e-324, 1e-400, -1e-400, 0e-400, 1e-300]", {"5e-324", "1e-400", "-1e-400"}},
      {"[9007199254740992, 9007199254740992.0, 1e23, 18446744073709551616]",
       {"9007199254740992.0", "1e23", "18446744073709551616"}},
      {R"({"a": 1.00000000000000001, "b": [1, {"c": 3e-400}], "d": 2})",
       {"1.00000000000000001", "3e-400"}},
      {R"({"a": 1e-400, "b": 1, "a": 2})", {}},
      {R"({"a": 1, "b": 1, "a": 1e-400})", {"1e-400"}},
      {R"({"a": 1e-400, "b": 2e-400, "a": 3e-400, "a": 4e-400})", {"2e-400", "4e-400"}},
      {"7e-400", {"7e-400"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::JsonNumberTexts numbers;
    auto value = parse_json(c.text, JsonReadOptions{.number_texts = &numbers});
    ASSERT_TRUE(value.has_value());
    // Read in document order: the walk by address has none, so the texts are sorted by where
    // they stand in the text.
    const Json copy = *value;
    std::vector<std::string_view> found;
    for (const Json* read : {static_cast<const Json*>(&*value), &copy}) {
      found.clear();
      for (const auto& [number, text] : base::number_texts_by_address(*read, numbers)) {
        EXPECT_TRUE(number->is_number_float()) << text;
        found.push_back(text);
      }
      std::sort(found.begin(), found.end(), [&](std::string_view a, std::string_view b) {
        return c.text.find(a) < c.text.find(b);
      });
      EXPECT_EQ(found, c.kept);
    }
  }
  // Reading keeps nothing unless asked, and a value at a position keeps what it read.
  base::JsonNumberTexts numbers;
  auto embedded =
      base::parse_json_value_at("x [1e-400] y", 2, JsonReadOptions{.number_texts = &numbers});
  ASSERT_TRUE(embedded.has_value());
  ASSERT_NE(numbers.part(0), nullptr);
  EXPECT_EQ(numbers.part(0)->text, "1e-400");
  EXPECT_EQ(numbers.part(1), nullptr);
}
