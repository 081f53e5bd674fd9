/*
 * Feeds literal YAML texts to the reader and compares values as compact JSON and errors as full
 * message text, so wording and position are part of what is pinned. Most checks go through
 * `read_ok` and `read_error`, which wrap `read_yaml_value`. Tests that need the `empty` flag, the
 * source tree or the bare error message call `read_yaml_document` directly. Limits and policies
 * are changed through a local `YamlOptions`, so no test depends on another.
 */
#include "base/yaml/yaml_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// A failed read is recorded without ending the test and yields a null `Json`, so the caller's own
// comparison still runs.
Json read_ok(std::string_view text, const YamlOptions& options = {}) {
  auto value = read_yaml_value(text, options);
  // GoogleTest evaluates the streamed operands only when the expectation fails, so `error()` is
  // reached only when there is no value. `read_error` relies on the same rule for `*value`.
  EXPECT_TRUE(value.has_value()) << text << " -> " << value.error().text();
  return value ? *value : Json();
}

// Returns an empty string when the text was read after all. No caller expects an empty message, so
// its comparison fails too.
std::string read_error(std::string_view text, const YamlOptions& options = {}) {
  auto value = read_yaml_value(text, options);
  EXPECT_FALSE(value.has_value()) << text << " read as " << to_compact_json(*value);
  return value ? std::string() : value.error().text();
}

struct ScalarCase {
  std::string text;    // written after "v: "
  std::string json;    // compact JSON of the value read
  Json::value_t type;  // to tell 3 from 3.0 and unsigned from signed
};

TEST(YamlReaderTest, TypesPlainScalarsInOrderNullBooleanIntegerFloatString) {
  // The rows sit on the borders between types. 18446744073709551615 is the largest unsigned 64-bit
  // value; one more no longer fits and becomes a float. Leading zeros stay decimal (007 is 7),
  // while hexadecimal, octal and underscored spellings stay strings, as do yes, no, on and off.
  // 1e-400 underflows to 0.0 and is accepted, unlike 1e400 in the next test. Quotes, `!!str` and
  // block styles make a string whatever the characters spell.
  const std::vector<ScalarCase> cases = {
      {"", "null", Json::value_t::null},
      {"~", "null", Json::value_t::null},
      {"null", "null", Json::value_t::null},
      {"NULL", "null", Json::value_t::null},
      {"nUlL", "null", Json::value_t::null},
      {"true", "true", Json::value_t::boolean},
      {"TRUE", "true", Json::value_t::boolean},
      {"False", "false", Json::value_t::boolean},
      {"yes", "\"yes\"", Json::value_t::string},
      {"no", "\"no\"", Json::value_t::string},
      {"on", "\"on\"", Json::value_t::string},
      {"Off", "\"Off\"", Json::value_t::string},
      {"y", "\"y\"", Json::value_t::string},
      {"5", "5", Json::value_t::number_unsigned},
      {"+7", "7", Json::value_t::number_unsigned},
      {"007", "7", Json::value_t::number_unsigned},
      {"-5", "-5", Json::value_t::number_integer},
      {"18446744073709551615", "18446744073709551615", Json::value_t::number_unsigned},
      {"-9223372036854775808", "-9223372036854775808", Json::value_t::number_integer},
      {"18446744073709551616", "1.8446744073709552e19", Json::value_t::number_float},
      {"0x1F", "\"0x1F\"", Json::value_t::string},
      {"0o17", "\"0o17\"", Json::value_t::string},
      {"1_000", "\"1_000\"", Json::value_t::string},
      {"2.5", "2.5", Json::value_t::number_float},
      {"3.0", "3.0", Json::value_t::number_float},
      {"-0.5", "-0.5", Json::value_t::number_float},
      {".5", "0.5", Json::value_t::number_float},
      {"1.", "1.0", Json::value_t::number_float},
      {"1e3", "1000.0", Json::value_t::number_float},
      {"+1.5E-1", "0.15", Json::value_t::number_float},
      {"1e-400", "0.0", Json::value_t::number_float},
      {"1.2.3", "\"1.2.3\"", Json::value_t::string},
      {"e5", "\"e5\"", Json::value_t::string},
      {"inf", "\"inf\"", Json::value_t::string},
      {"nan", "\"nan\"", Json::value_t::string},
      {"hello world", "\"hello world\"", Json::value_t::string},
      {"'5'", "\"5\"", Json::value_t::string},
      {"\"true\"", "\"true\"", Json::value_t::string},
      {"''", "\"\"", Json::value_t::string},
      {"'null'", "\"null\"", Json::value_t::string},
      {"!!str 5", "\"5\"", Json::value_t::string},
      {"|-\n  5", "\"5\"", Json::value_t::string},
      {">\n  a\n  b\n", "\"a b\\n\"", Json::value_t::string},
  };
  for (const auto& c : cases) {
    const Json doc = read_ok("v: " + c.text);
    // Fatal, because the lookups of "v" below need an object.
    ASSERT_TRUE(doc.is_object()) << c.text;
    EXPECT_EQ(to_compact_json(doc["v"]), c.json) << c.text;
    EXPECT_EQ(doc["v"].type(), c.type) << c.text;
  }
}

TEST(YamlReaderTest, RefusesNonFiniteFloats) {
  // Positions count from 1 and point at the scalar itself: after "v: " that is column 4, after "-
  // " column 3.
  EXPECT_EQ(read_error("v: .inf"), "a non-finite number (.inf) is not allowed at line 1, column 4");
  EXPECT_EQ(read_error("v: -.Inf"),
            "a non-finite number (-.Inf) is not allowed at line 1, column 4");
  EXPECT_EQ(read_error("- .NaN"), "a non-finite number (.NaN) is not allowed at line 1, column 3");
  EXPECT_EQ(read_error("v: 1e400"),
            "the number 1e400 is too large for a float at line 1, column 4");
  // Quoted, the same words are plain strings; a reader that takes every scalar as text may keep
  // them as strings too.
  EXPECT_EQ(read_ok("v: '.inf'")["v"], ".inf");
  YamlOptions as_text;
  // With the refusal off, 1e400 is kept as its source text instead of turning into an infinity or
  // an error.
  as_text.refuse_non_finite = false;
  EXPECT_EQ(read_ok("v: .inf", as_text)["v"], ".inf");
  EXPECT_EQ(read_ok("v: 1e400", as_text)["v"], "1e400");
}

TEST(YamlReaderTest, KeysAreTheirSourceTextAndMergeKeyIsOrdinary) {
  // Keys skip the scalar typing that values get: 2.50 keeps its last zero and ~ does not become
  // null, though quotes are still removed. `<<` adds an ordinary member and merges nothing into
  // its parent.
  const Json doc = read_ok("1: a\ntrue: b\n~: c\n'q': d\n2.50: e\n<<: {x: 1}\n");
  EXPECT_EQ(to_compact_json(doc),
            R"({"1":"a","true":"b","~":"c","q":"d","2.50":"e","<<":{"x":1}})");
  // The place is that of the offending key, so the sequence after "? " is reported at column 3.
  EXPECT_EQ(read_error("? [a, b]\n: c\n"),
            "a sequence cannot be a mapping key; keys must be scalars at line 1, column 3");
  EXPECT_EQ(read_error("{a: 1}: c\n"),
            "a mapping cannot be a mapping key; keys must be scalars at line 1, column 1");
}

TEST(YamlReaderTest, KeepsDocumentOrderAndExpandsAliases) {
  // The keys are deliberately not in alphabetical order, so a sorted object would fail. The alias
  // is expected as a full copy of the anchored mapping.
  const Json doc = read_ok("z: 1\na: &base {k: v, n: [1, 2]}\nm: *base\n");
  EXPECT_EQ(to_compact_json(doc), R"({"z":1,"a":{"k":"v","n":[1,2]},"m":{"k":"v","n":[1,2]}})");
  EXPECT_EQ(read_error("a: *nowhere\n"),
            "unknown anchor `nowhere` for an alias at line 1, column 4");
}

TEST(YamlReaderTest, EmptyTextAndCommentsReadAsNullUnlessADocumentIsRequired) {
  for (std::string_view text : {"", "# only a comment\n\n   \n", "\xEF\xBB\xBF"}) {
    auto doc = read_yaml_document(text);
    ASSERT_TRUE(doc.has_value()) << text;
    // The value is null both here and for the "~" document below; only `empty` tells the two
    // apart.
    EXPECT_TRUE(doc->empty);
    EXPECT_TRUE(doc->value.is_null());
    YamlOptions strict;
    strict.require_document = true;
    auto refused = read_yaml_document(text, strict);
    ASSERT_FALSE(refused.has_value());
    // `message` carries no position; the " at line ..." ending seen in other tests comes from
    // `text()`.
    EXPECT_EQ(refused.error().message, "the text holds no YAML document");
  }
  // A document that is null is a document.
  YamlOptions strict;
  strict.require_document = true;
  auto tilde = read_yaml_document("~\n", strict);
  ASSERT_TRUE(tilde.has_value());
  EXPECT_FALSE(tilde->empty);
  EXPECT_TRUE(tilde->value.is_null());
}

TEST(YamlReaderTest, SkipsALeadingByteOrderMark) {
  // If the mark were not skipped, its three bytes would become part of the first key.
  EXPECT_EQ(to_compact_json(read_ok("\xEF\xBB\xBFname: x\n")), R"({"name":"x"})");
}

TEST(YamlReaderTest, DuplicateKeysAreRefusedOrLastWinsInPlace) {
  EXPECT_EQ(read_error("a: 1\nb: 2\na: 3\n"),
            "duplicate key \"a\" in a mapping at line 3, column 1");
  // Keys are compared after unquoting, so "k" and k collide. The place given is that of the second
  // one.
  EXPECT_EQ(read_error("m:\n  \"k\": 1\n  k: 2\n"),
            "duplicate key \"k\" in a mapping at line 3, column 3");

  YamlOptions last;
  last.duplicate_keys = DuplicateKeys::last_wins;
  auto doc = read_yaml_document("a: 1\nb: 2\na: [3]\n", last);
  ASSERT_TRUE(doc.has_value());
  // The key keeps the slot of its first appearance but takes the last value, so `a` still comes
  // before `b`.
  EXPECT_EQ(to_compact_json(doc->value), R"({"a":[3],"b":2})");
  // `keys` records every occurrence, including the overridden one, while `children` has one entry
  // per member left. After a duplicate the two lists cannot be paired by index.
  ASSERT_EQ(doc->source.keys.size(), 3u);
  EXPECT_EQ(doc->source.keys[2].text, "a");
  EXPECT_EQ(doc->source.keys[2].pos, (SourcePos{3, 1}));
  // The source tree follows the value: the first child is now the sequence of line 3.
  ASSERT_EQ(doc->source.children.size(), 2u);
  EXPECT_EQ(doc->source.children[0].pos, (SourcePos{3, 4}));
}

TEST(YamlReaderTest, SourceTreeRecordsPositionsAndRawText) {
  auto doc = read_yaml_document("name: demo\nlist:\n  - 42\n  - 'q'\n");
  ASSERT_TRUE(doc.has_value());
  const SourceNode& root = doc->source;
  EXPECT_EQ(root.pos, (SourcePos{1, 1}));
  ASSERT_EQ(root.keys.size(), 2u);
  EXPECT_EQ(root.keys[1].pos, (SourcePos{2, 1}));
  const SourceNode& list = root.children[1];
  // A block sequence starts at its first dash, not at the key that holds it.
  EXPECT_EQ(list.pos, (SourcePos{3, 3}));
  EXPECT_EQ(list.children[0].raw, "42");
  EXPECT_TRUE(list.children[0].plain);
  // `raw` leaves out the quotes, so `plain` is what separates 'q' from q. The position still
  // points at the opening quote, column 5.
  EXPECT_EQ(list.children[1].raw, "q");
  EXPECT_FALSE(list.children[1].plain);
  EXPECT_EQ(list.children[1].pos, (SourcePos{4, 5}));
}

TEST(YamlReaderTest, RefusesHostileAndBrokenTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty `error` means that only the presence of a place is checked. A bad UTF-8 sequence is
  // reported at the octet that breaks it: in the first such row the lead byte is at column 6 and
  // the wrong trailing byte at column 7. The last row passes its length explicitly so that the NUL
  // inside stays in the text.
  const std::vector<Case> cases = {
      {"a: 1\n---\nb: 2\n", "the text holds more than one YAML document at line 2, column 1"},
      {"--- 1\n--- 2\n", "the text holds more than one YAML document at line 2, column 1"},
      {"a: \"open\n", ""},
      {"a: 'open\n", ""},
      {"a: [1, 2\n", ""},
      {"a: {b: 1\n", ""},
      {"a: b: c\n", ""},
      {"key: \xC3\x28\n",
       "the text is not valid UTF-8 (invalid trailing UTF-8 octet) at line 1, column 7"},
      {"k: \xFF\n",
       "the text is not valid UTF-8 (invalid leading UTF-8 octet) at line 1, column 4"},
      {"\xFF\xFE"
       "a\0:\0",
       ""},
      {std::string("a: x\0y\n", 7), ""},
  };
  for (const auto& c : cases) {
    const std::string error = read_error(c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.text;
    } else {
      EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    }
  }
}

TEST(YamlReaderTest, UnterminatedTextsNameTheProblemAndPlace) {
  EXPECT_EQ(read_error("a: \"open\n"),
            "while scanning a quoted scalar, found unexpected end of stream at line 2, column 1");
  EXPECT_EQ(read_error("a: [1, 2\n"),
            "while parsing a flow sequence, did not find expected ',' or ']' at line 2, column 1");
}

// Builds `depth` collections inside one another. `nested(2, true)` is "[[]]"; `nested(2, false)`
// is "k:", then "k:" indented by two, then the scalar "leaf" indented by four.
std::string nested(std::size_t depth, bool flow) {
  std::string text;
  if (flow) {
    text.append(depth, '[');
    text.append(depth, ']');
    return text;
  }
  for (std::size_t i = 0; i < depth; ++i) {
    text.append(i * 2, ' ');
    text += "k:\n";
  }
  text.append(depth * 2, ' ');
  text += "leaf\n";
  return text;
}

TEST(YamlReaderTest, LimitsNestingTo64Levels) {
  EXPECT_TRUE(read_yaml_value(nested(64, true)).has_value());
  // The error points at the first bracket over the limit, the 65th.
  EXPECT_EQ(read_error(nested(65, true)),
            "collections nest deeper than the limit of 64 levels at line 1, column 65");
  EXPECT_TRUE(read_yaml_value(nested(63, false)).has_value());  // 63 maps and the leaf's map
  EXPECT_NE(read_error(nested(70, false)).find("collections nest deeper"), std::string::npos);
  // Very deep input stops at the limit instead of exhausting the stack.
  EXPECT_NE(read_error(nested(200000, true)).find("collections nest deeper"), std::string::npos);
  // An alias may not carry a deep node deeper.
  std::string text = "a: &deep " + nested(40, true) + "\nb: [" + std::string(30, '[') + "*deep" +
                     std::string(30, ']') + "]\n";
  // The anchored node alone is within the limit: the root mapping plus 40 sequences. At the alias,
  // the root and 31 sequences surround those 40, which makes 72 levels.
  EXPECT_NE(read_error(text).find("collections nest deeper"), std::string::npos);
}

TEST(YamlReaderTest, RefusesAliasBombs) {
  // Each further line holds ten aliases to the line before, so sizes grow about tenfold: a0 is 11
  // nodes with its sequence, a1 is 111, and a5 already 1111111, past the default budget. The text
  // itself stays tiny.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  const std::string error = read_error(text);
  EXPECT_NE(error.find("aliases expand the document beyond 1000000 nodes at line"),
            std::string::npos)
      << error;

  // Modest reuse within the budget is expanded.
  YamlOptions small;
  small.max_nodes = 50;
  // The anchored sequence is four nodes with its three numbers. Two aliases add 8, well within 50;
  // the twelve below add 48, which passes 50 together with the original.
  EXPECT_TRUE(read_yaml_value("a: &a [1, 2, 3]\nb: [*a, *a]\n", small).has_value());
  EXPECT_FALSE(read_yaml_value(
                   "a: &a [1, 2, 3]\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n", small)
                   .has_value());
}

TEST(YamlReaderTest, SurvivesArbitraryPunctuationSoup) {
  // Whatever the bytes, the reader returns a value or an error with a place; the sanitizers
  // watch for anything worse.
  static constexpr char kAlphabet[] =
      "ab:-[]{}&*!|>'\"?,#%@`~ \n\t\0\xC3\xA9\xFF"
      "0.9eE+";
  // The explicit size keeps the NUL inside the alphabet and drops only the terminator. The literal
  // is split after \xFF because the following 0 would otherwise be read as part of the hex escape.
  const std::string alphabet(kAlphabet, sizeof(kAlphabet) - 1);
  // A fixed seed gives the same 3000 texts on every run, so a failure can be repeated.
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1103515245u + 12345u;
    // The upper bits are used because the low bits of such a generator repeat after short periods.
    return (state >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t length = next() % 40;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[next() % alphabet.size()];
    auto doc = read_yaml_document(text);
    if (!doc) {
      EXPECT_FALSE(doc.error().message.empty());
      EXPECT_GE(doc.error().pos.line, 1u);
      EXPECT_GE(doc.error().pos.column, 1u);
    }
  }
}

}  // namespace
}  // namespace base
