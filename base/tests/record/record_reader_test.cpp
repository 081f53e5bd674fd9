/*
 * Checks record reading from parsed JSON or YAML, through a constexpr field table, to a filled
 * struct or one exact error text. A table pairs key, presence and member reader, a spec adds the
 * record's name and its rules for sequences, and read_record applies both to a ValueRef. JSON
 * inputs have no source tree, so their errors carry no position; YAML documents supply one along
 * with the value. The dialect chosen at the root changes both what is accepted and how refusals
 * are worded, so the same kind of input is tested on both paths.
 */
#include "base/record/record_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "base/record/enum_reader.hpp"
#include "base/record/value_readers.hpp"
#include "base/yaml/yaml_reader.hpp"

namespace base {
namespace {

// A small root record shaped like a graph document's root.
struct Root {
  std::uint32_t version = 0;
  std::string name;
  std::map<std::string, std::string> env;
  // Empty for an explicit null as well as for an absent key, because its reader is wrapped in
  // read_optional.
  std::optional<std::filesystem::path> personas;
  std::optional<std::map<std::string, Json>> events;
  // A std::map, so iteration follows byte order of the keys and not the order in the document.
  std::map<std::string, Json> members;
};

// The order of the rows is part of the behaviour. It fixes the positions in the sequence form, the
// order of names in the `expected one of` text, and which missing field is reported first: `{}`
// names `version`, and with that present the next one named is `name`.
constexpr std::array<FieldSpec<Root>, 6> kRootFields = {{
    {"version", Presence::required, into<&Root::version, read_u32>},
    {"name", Presence::required, into<&Root::name, read_text>},
    {"env", Presence::optional, into<&Root::env, read_text_map>},
    {"personas", Presence::optional, into<&Root::personas, read_optional<read_path_text>>},
    {"events", Presence::optional, into<&Root::events, read_optional<read_value_map>>},
    {"members", Presence::required, into<&Root::members, read_value_map>},
}};
// No surplus form is given, so the default applies: too many elements give `expected fewer
// elements in array`.
constexpr RecordSpec<Root> kRoot{"struct Root", kRootFields};

// A nested record with a default and a sequence form that counts its surplus.
struct Side {
  std::string config;
  std::optional<std::string> model;
  // Stays true when the key or position is absent. An explicit null is refused instead, since
  // read_bool is not wrapped in read_optional.
  bool stream = true;
};
constexpr std::array<FieldSpec<Side>, 3> kSideFields = {{
    {"config", Presence::required, into<&Side::config, read_text>},
    {"model", Presence::optional, into<&Side::model, read_optional<read_text>>},
    {"stream", Presence::optional, into<&Side::stream, read_bool>},
}};
// With this surplus form the message states the full size: a fourth element gives `invalid length
// 4, expected 3 elements in sequence`.
constexpr RecordSpec<Side> kSide{"struct Side", kSideFields, SurplusForm::elements_in_sequence};

Json parse(std::string_view json) {
  return Json::parse(json);
}

// Returns the message of a refused Root. If the read succeeds it records a failure and returns an
// empty string, so error() is not called on a good result. It also holds that an error from plain
// JSON has no position.
std::string root_error(std::string_view json) {
  const Json value = parse(json);
  auto root = read_record(ValueRef(value), kRoot);
  EXPECT_FALSE(root.has_value()) << json;
  if (root) return {};
  EXPECT_FALSE(root.error().pos.has_value());
  return root.error().message;
}

TEST(RecordReaderTest, ReadsAMappingWithDefaults) {
  // The keys come in a different order from the table, which is fine here because the mapping form
  // matches by name.
  const Json value = parse(R"({"members": {"b": 1, "A": 2}, "name": "g", "version": 3,
                               "env": {"z": "1", "a": "2"}, "personas": null})");
  auto root = read_record(ValueRef(value), kRoot);
  // The streamed text is evaluated only when the check fails, so error() is not reached after a
  // successful read.
  ASSERT_TRUE(root.has_value()) << root.error().message;
  EXPECT_EQ(root->version, 3u);
  EXPECT_EQ(root->name, "g");
  // `z` comes first in the text, but the map sorts it after `a`.
  EXPECT_EQ(root->env.begin()->first, "a");
  EXPECT_FALSE(root->personas.has_value());
  EXPECT_FALSE(root->events.has_value());
  // Uppercase sorts before lowercase in byte order, so `A` precedes `b`.
  EXPECT_EQ(root->members.begin()->first, "A");
}

TEST(RecordReaderTest, RefusesWithTheTypingMessages) {
  const std::string all_keys = "one of `version`, `name`, `env`, `personas`, `events`, `members`";
  // A value of the wrong kind is an `invalid type`, even 3.0 for a u32, while an integer out of
  // range is an `invalid value`: 4294967296 is one above the largest u32. A bad element is also
  // reported ahead of a surplus one, so seven elements with 5 in the place of `members` give the
  // type error and not `invalid length 7`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "missing field `version`"},
      {R"({"version": 1, "members": {}})", "missing field `name`"},
      {R"("x")", "invalid type: string \"x\", expected struct Root"},
      {R"(null)", "invalid type: null, expected struct Root"},
      {R"(5)", "invalid type: integer `5`, expected struct Root"},
      {R"({"version": 1, "Name": "g"})", "unknown field `Name`, expected " + all_keys},
      {R"({"bogus": 1})", "unknown field `bogus`, expected " + all_keys},
      {R"({"version": "3"})", "invalid type: string \"3\", expected u32"},
      {R"({"version": 3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"version": true})", "invalid type: boolean `true`, expected u32"},
      {R"({"version": null})", "invalid type: null, expected u32"},
      {R"({"version": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version": 1, "name": ["g"]})", "invalid type: sequence, expected a string"},
      {R"({"version": 1, "name": "g", "env": {"PORT": 8080}})",
       "invalid type: integer `8080`, expected a string"},
      {R"({"version": 1, "name": "g", "env": null})", "invalid type: null, expected a map"},
      {R"({"version": 1, "name": "g", "personas": 5})",
       "invalid type: integer `5`, expected path string"},
      {R"({"version": 1, "name": "g", "members": []})", "invalid type: sequence, expected a map"},
      // The first bad key in document order wins; a bad key wins over a missing one.
      {R"({"name": 1, "version": "x"})", "invalid type: integer `1`, expected a string"},
      // Sequence form.
      {R"([1])", "invalid length 1, expected struct Root with 6 elements"},
      {R"([])", "invalid length 0, expected struct Root with 6 elements"},
      {R"([1, "g", {}, null, null])", "invalid length 5, expected struct Root with 6 elements"},
      {R"([1, "g", {}, null, null, {}, 7])", "invalid length 7, expected fewer elements in array"},
      {R"([1, "g", {}, null, null, 5, 7])", "invalid type: integer `5`, expected a map"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(root_error(json), message) << json;
}

TEST(RecordReaderTest, ReadsTheSequenceFormWithDefaults) {
  // Six elements fill the six fields in table order; the nulls at the fourth and fifth positions
  // leave `personas` and `events` empty.
  const Json value = parse(R"([7, "g", {"k": "v"}, null, null, {"m": 1}])");
  auto root = read_record(ValueRef(value), kRoot);
  ASSERT_TRUE(root.has_value()) << root.error().message;
  EXPECT_EQ(root->version, 7u);
  EXPECT_EQ(root->env.at("k"), "v");
  EXPECT_FALSE(root->personas.has_value());

  // Trailing optional positions may be left out: one element fills `config`, and `stream` keeps
  // its default.
  const Json one = parse(R"(["cfg"])");
  auto side = read_record(ValueRef(one), kSide);
  ASSERT_TRUE(side.has_value());
  EXPECT_EQ(side->config, "cfg");
  EXPECT_TRUE(side->stream);

  // The null in the last case stands at the position of `stream`. Optional presence covers a
  // missing value, not a null one.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"([])", "invalid length 0, expected struct Side with 3 elements"},
      {R"(["a", "m", true, 1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["a", null, null])", "invalid type: null, expected a boolean"},
  };
  for (const auto& [json, message] : refused) {
    const Json v = parse(json);
    auto result = read_record(ValueRef(v), kSide);
    ASSERT_FALSE(result.has_value()) << json;
    EXPECT_EQ(result.error().message, message);
  }
}

TEST(RecordReaderTest, SkipsATagKeyAndItsLeadingElement) {
  const Json mapping = parse(R"({"kind": "x", "config": "c", "stream": false})");
  // Naming `kind` in the options lets that key through, although the table has no such field and
  // kSide has no flag set for unknown keys. The 0 means that no leading element is skipped, which
  // does not matter for a mapping.
  auto side = read_record(ValueRef(mapping), kSide, RecordOptions{"kind", 0});
  ASSERT_TRUE(side.has_value());
  EXPECT_FALSE(side->stream);

  const Json sequence = parse(R"(["x", "c", null, true, 4])");
  // The 1 skips the leading tag element, and lengths are counted without it: five elements less
  // the tag leave 4, one more than the three fields.
  auto surplus = read_record(ValueRef(sequence), kSide, RecordOptions{"kind", 1});
  ASSERT_FALSE(surplus.has_value());
  EXPECT_EQ(surplus.error().message, "invalid length 4, expected 3 elements in sequence");
  // Nothing is left after the tag, so the reported length is 0 and not 1.
  const Json only_tag = parse(R"(["x"])");
  auto missing = read_record(ValueRef(only_tag), kSide, RecordOptions{"kind", 1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "invalid length 0, expected struct Side with 3 elements");
}

TEST(RecordReaderTest, TolerantRecordsPassOverUnknownKeys) {
  // The two trailing flags set this spec apart from kSide. With them `note` is passed over instead
  // of being refused as an unknown field.
  constexpr RecordSpec<Side> tolerant{"struct Side", kSideFields, SurplusForm::elements_in_sequence,
                                      true, true};
  const Json value = parse(R"({"note": 1, "config": "c"})");
  EXPECT_TRUE(read_record(ValueRef(value), tolerant).has_value());
}

TEST(RecordReaderTest, StoredRecordsGiveEveryPositionalValueUpToTheMinimum) {
  // Two of three values at least, although only the first key is required.
  constexpr RecordSpec<Side> stored{"struct Side", kSideFields,
                                    SurplusForm::fewer_elements_in_array, true, true, 2};
  // The last spec argument, 2, is a minimum for the sequence form alone: `["c"]` is refused at
  // length 1, while the mapping with just `config` is read. A null counts as a given value, so
  // `["c", null]` meets the minimum and the third position may still be missing.
  const struct {
    const char* json;
    const char* error;  // nullptr: read
  } cases[] = {
      {R"(["c", null])", nullptr},
      {R"(["c", "m", false])", nullptr},
      {R"({"config": "c"})", nullptr},
      {R"(["c"])", "invalid length 1, expected struct Side with 2 to 3 elements"},
      {R"([])", "invalid length 0, expected struct Side with 2 to 3 elements"},
      {R"(["c", null, true, 1])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const Json value = parse(c.json);
    auto side = read_record(ValueRef(value), stored);
    if (c.error == nullptr) {
      EXPECT_TRUE(side.has_value()) << c.json << ": " << side.error().message;
    } else {
      ASSERT_FALSE(side.has_value()) << c.json;
      EXPECT_EQ(side.error().message, c.error);
    }
  }
}

TEST(RecordReaderTest, SignedIntegersKeepToTheirWidth) {
  // The rows sit on both edges of the 32-bit range: 2147483647 is read and 2147483648 is an
  // invalid value. 1.0 fails earlier by its kind, although it is a whole number.
  const struct {
    const char* json;
    // Set exactly when the read must succeed; in the other rows `error` holds the expected
    // message. The loop branches on this field.
    std::optional<std::int32_t> i32;
    const char* error;
  } cases[] = {
      {"-2147483648", INT32_MIN, nullptr},
      {"2147483647", INT32_MAX, nullptr},
      {"2147483648", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
      {"1.0", std::nullopt, "invalid type: floating point `1.0`, expected i32"},
  };
  for (const auto& c : cases) {
    const Json value = parse(c.json);
    auto n = read_i32(ValueRef(value));
    if (c.i32) {
      ASSERT_TRUE(n.has_value()) << c.json;
      EXPECT_EQ(*n, *c.i32);
    } else {
      ASSERT_FALSE(n.has_value()) << c.json;
      EXPECT_EQ(n.error().message, c.error);
    }
  }
  // The largest unsigned 64-bit value. A bare cast to a signed type would turn it into -1, so the
  // reader has to compare ranges before it converts.
  const Json big = parse("18446744073709551615");
  EXPECT_EQ(read_i64(ValueRef(big)).error().message,
            "invalid value: integer `18446744073709551615`, expected i64");
}

TEST(RecordReaderTest, YamlSourceGivesPositionsAndRepeatedKeys) {
  YamlOptions pass_repeats;
  // Lets the document load in spite of the second `version`, so that read_record is the one to
  // refuse the repeat.
  pass_repeats.duplicate_keys = DuplicateKeys::last_wins;
  // The position depends on the error: a repeated or unknown key points at that key, a bad value
  // at the value, a missing field at the start of its mapping. In the last case the length is not
  // the number of elements. `[1, g]` has two, but the optional positions 2 to 4 may be absent, so
  // the first required position without a value is 5, that of `members`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version: 1\nname: g\nmembers: {}\nversion: 2\n",
       "duplicate field `version` at line 4, column 1"},
      {"version: 1\nname: g\nenv:\n  PORT: 8080\n",
       "invalid type: integer `8080`, expected a string at line 4, column 9"},
      {"version: 1\n  # note\nnmae: g\n",
       "unknown field `nmae`, expected one of `version`, `name`, `env`, `personas`, `events`, "
       "`members` at line 3, column 1"},
      {"\n\n  version: 1\n  name: g\n", "missing field `members` at line 3, column 3"},
      {"- 1\n- g\n", "invalid length 5, expected struct Root with 6 elements at line 1, column 1"},
  };
  for (const auto& [text, message] : cases) {
    auto doc = read_yaml_document(text, pass_repeats);
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    auto root = read_record(doc->root(), kRoot);
    ASSERT_FALSE(root.has_value()) << text;
    // text() appends the position to the message, where the JSON tests compare the message alone.
    EXPECT_EQ(root.error().text(), message);
  }
}

TEST(RecordReaderTest, AChangedValueIsNotMisreadThroughItsOldSourceTree) {
  auto doc = read_yaml_document("version: 1\nname: g\nmembers: {}\n");
  ASSERT_TRUE(doc.has_value());
  // Works on a copy, so the source tree still describes the old keys. One key is removed and one
  // added, which leaves three on both sides, and a comparison of sizes alone would not notice the
  // change.
  Json changed = doc->value;
  changed.erase("name");
  changed["bogus"] = 1;
  // Pairs the changed value with the stale tree. The refusal must name `bogus`, which exists only
  // in the value.
  auto root = read_record(ValueRef(changed, &doc->source), kRoot);
  ASSERT_FALSE(root.has_value());
  // The first 23 characters reach just past the comma, so the list of expected names is left out
  // of the comparison.
  EXPECT_EQ(root.error().message.substr(0, 23), "unknown field `bogus`, ");
}

TEST(RecordReaderTest, ListReadersNameTheBadElement) {
  // The error describes the element that failed, not the list around it.
  const Json value = parse(R"(["a", 1])");
  auto list = read_text_list(ValueRef(value));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "invalid type: integer `1`, expected a string");
  const Json text = parse(R"("a")");
  EXPECT_EQ(read_text_list(ValueRef(text)).error().message,
            "invalid type: string \"a\", expected a sequence");
  // The same null is read twice: the default dialect refuses it as no sequence, and the YAML text
  // dialect below takes it as an empty list.
  const Json null = parse("null");
  EXPECT_EQ(read_plain_list<read_text>(ValueRef(null)).error().message,
            "invalid type: null, expected a sequence");
  EXPECT_TRUE(read_plain_list<read_text>(ValueRef(null, nullptr, Dialect::yaml_text))->empty());
}

TEST(RecordReaderTest, NumberReadersKeepTheirRanges) {
  // The Json it returns is a temporary that lives to the end of the full expression, long enough
  // for the reader called in the same check.
  const auto v = [](std::string_view json) { return parse(json); };
  EXPECT_EQ(*read_u64(ValueRef(v("18446744073709551615"))), 18446744073709551615ull);
  EXPECT_EQ(read_u64(ValueRef(v("-1"))).error().message,
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_u64(ValueRef(v("1.5"))).error().message,
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_usize(ValueRef(v("-1"))).error().message,
            "invalid value: integer `-1`, expected usize");
  // The lowest signed value is read, while 9223372036854775808, one above the highest, is refused
  // below.
  EXPECT_EQ(*read_i64(ValueRef(v("-9223372036854775808"))), INT64_MIN);
  EXPECT_EQ(read_i64(ValueRef(v("9223372036854775808"))).error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  // Conversion goes one way: read_f64 takes integers of either sign, but the integer readers
  // refuse 1.5 and even 1.0. Text that looks like a number is refused too.
  EXPECT_EQ(*read_f64(ValueRef(v("3"))), 3.0);
  EXPECT_EQ(*read_f64(ValueRef(v("-2"))), -2.0);
  EXPECT_EQ(read_f64(ValueRef(v("\"3\""))).error().message,
            "invalid type: string \"3\", expected f64");
}

// Records nest through read_record_with, alone, in lists and as optional values.
struct Holder {
  Side agent;
  std::vector<Side> sides;
  std::optional<Side> spare;
};
// read_record_with turns a spec into a reader of the same shape as read_text, so it can be used
// directly or wrapped by read_list and read_optional. kSide must be a constexpr object with static
// storage to serve as the template argument.
constexpr std::array<FieldSpec<Holder>, 3> kHolderFields = {{
    {"agent", Presence::required, into<&Holder::agent, read_record_with<kSide>>},
    {"sides", Presence::optional, into<&Holder::sides, read_list<read_record_with<kSide>>>},
    {"spare", Presence::optional, into<&Holder::spare, read_optional<read_record_with<kSide>>>},
}};
constexpr RecordSpec<Holder> kHolder{"struct Holder", kHolderFields};

TEST(RecordReaderTest, NestedRecordsReportTheInnermostError) {
  auto doc = read_yaml_document("agent: [a]\nsides:\n  - config: b\n  - {model: m}\nspare: ~\n");
  ASSERT_TRUE(doc.has_value());
  auto holder = read_record(doc->root(), kHolder);
  ASSERT_FALSE(holder.has_value());
  EXPECT_EQ(holder.error().text(), "missing field `config` at line 4, column 5");

  // Mapping and sequence forms may be mixed between levels: `agent` is a mapping, while each side
  // is a sequence of one or two elements.
  auto good = read_yaml_document("agent: {config: a, stream: false}\nsides: [[b], [c, m]]\n");
  ASSERT_TRUE(good.has_value());
  auto read = read_record(good->root(), kHolder);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_FALSE(read->agent.stream);
  // Must stop the test on a wrong size, because the next check indexes the second element.
  ASSERT_EQ(read->sides.size(), 2u);
  EXPECT_EQ(read->sides[1].model, "m");
  EXPECT_FALSE(read->spare.has_value());
}

enum class JudgeKind { boolean, numeric };
// Two words, so the value path lists them as `boolean` or `numeric`; the four-word table below
// gives the `one of` form.
constexpr std::array<EnumWord<JudgeKind>, 2> kJudgeKinds = {{
    {"boolean", JudgeKind::boolean},
    {"numeric", JudgeKind::numeric},
}};
enum class ProviderKind { bridlewick, command, split, llmlint };
constexpr std::array<EnumWord<ProviderKind>, 4> kProviderKinds = {{
    {"bridlewick", ProviderKind::bridlewick},
    {"command", ProviderKind::command},
    {"split", ProviderKind::split},
    {"llmlint", ProviderKind::llmlint},
}};

TEST(RecordReaderTest, EnumerationsOnTheValuePath) {
  EXPECT_EQ(*read_enum(ValueRef(parse(R"("numeric")")), kJudgeKinds), JudgeKind::numeric);
  // A unit variant may also be written as a mapping with one key, provided its value is null.
  EXPECT_EQ(*read_enum(ValueRef(parse(R"({"boolean": null})")), kJudgeKinds), JudgeKind::boolean);
  // Words match by exact case in both forms. A mapping with no key or with two is refused for its
  // shape, even when both keys are known words, and a non-null value under a known word is refused
  // as not being a unit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Numeric")", "unknown variant `Numeric`, expected `boolean` or `numeric`"},
      {R"({"Numeric": null})", "unknown variant `Numeric`, expected `boolean` or `numeric`"},
      {R"({"numeric": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"boolean": null, "numeric": null})",
       "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(["numeric"])", "invalid type: sequence, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& [json, message] : cases) {
    auto kind = read_enum(ValueRef(parse(json)), kJudgeKinds);
    ASSERT_FALSE(kind.has_value()) << json;
    EXPECT_EQ(kind.error().message, message) << json;
  }
  EXPECT_EQ(read_enum(ValueRef(parse(R"("x")")), kProviderKinds).error().message,
            "unknown variant `x`, expected one of `bridlewick`, `command`, `split`, `llmlint`");
  // With the table as a template argument, what remains is a function of a single ValueRef, like
  // the other field readers.
  EXPECT_EQ(*read_enum_of<kProviderKinds>(ValueRef(parse(R"("split")"))), ProviderKind::split);
}

// Reads the enumeration from the root's first child, which in these texts is the value under
// `kind`, using the YAML text dialect. The document is local, and the result is an enum value or
// an error returned by value.
RecordResult<JudgeKind> yaml_kind(std::string_view text) {
  auto doc = read_yaml_document(text);
  EXPECT_TRUE(doc.has_value()) << doc.error().text();
  return read_enum(doc->root(Dialect::yaml_text).child(0), kJudgeKinds);
}

TEST(RecordReaderTest, EnumerationsOnTheYamlPath) {
  // Three spellings of a unit variant: a bare scalar, a key with an empty value, and a key with an
  // explicit null.
  EXPECT_EQ(*yaml_kind("kind: numeric"), JudgeKind::numeric);
  EXPECT_EQ(*yaml_kind("kind: {numeric: }"), JudgeKind::numeric);
  EXPECT_EQ(*yaml_kind("kind:\n  boolean: ~"), JudgeKind::boolean);
  // Unlike the value path, this one lists names in the plain form, and the scalar 5 is matched as
  // the text `5` instead of being refused by type. Errors point at the start of the value, column
  // 7 after `kind: `, except that an unwanted payload is located itself: the 1 in `{numeric: 1}`
  // stands at column 17.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kind: Numeric",
       "unknown variant `Numeric`, expected one of boolean, numeric at line 1, column 7"},
      {"kind: 5", "unknown variant `5`, expected one of boolean, numeric at line 1, column 7"},
      {"kind: {numeric: 1}", "unexpected value for unit enum variant at line 1, column 17"},
      {"kind: {boolean: , numeric: }",
       "expected end of mapping after enum variant value at line 1, column 7"},
      {"kind: [numeric]", "externally tagged enum expected scalar or mapping at line 1, column 7"},
  };
  for (const auto& [text, message] : cases) {
    auto kind = yaml_kind(text);
    ASSERT_FALSE(kind.has_value()) << text;
    EXPECT_EQ(kind.error().text(), message);
  }
}

// The YAML path types any scalar as text and words its structural refusals its own way.
struct Entry {
  std::string criterion;
  std::optional<std::string> task;
  // Optional, so an absent key can be told from an explicit false.
  std::optional<bool> stream;
  std::vector<std::string> artifacts;
};
// `artifacts` uses read_plain_list without read_optional. A key with no value therefore gives an
// empty list in the YAML text dialect.
constexpr std::array<FieldSpec<Entry>, 4> kEntryFields = {{
    {"criterion", Presence::required, into<&Entry::criterion, read_text>},
    {"task", Presence::optional, into<&Entry::task, read_optional<read_text>>},
    {"stream", Presence::optional, into<&Entry::stream, read_optional<read_bool>>},
    {"artifacts", Presence::optional, into<&Entry::artifacts, read_plain_list<read_text>>},
}};
constexpr RecordSpec<Entry> kEntry{"struct Entry", kEntryFields};

TEST(RecordReaderTest, YamlTextDialect) {
  // Scalars bound for text fields keep their spelling, so 42 and true arrive as strings. TRUE is
  // still read as a boolean, because the field's reader decides and not the look of the scalar.
  auto doc = read_yaml_document("criterion: 42\ntask: true\nstream: TRUE\nartifacts:\n");
  ASSERT_TRUE(doc.has_value());
  // The dialect is given once at the root and holds for the fields beneath it. Under the default
  // dialect an integer in a text field is refused, as `PORT: 8080` was above.
  auto entry = read_record(doc->root(Dialect::yaml_text), kEntry);
  ASSERT_TRUE(entry.has_value()) << entry.error().text();
  EXPECT_EQ(entry->criterion, "42");
  EXPECT_EQ(entry->task, "true");
  EXPECT_EQ(entry->stream, true);
  EXPECT_TRUE(entry->artifacts.empty());

  // This dialect is stricter in places: `yes` is no boolean, and a record cannot be written as a
  // sequence. An empty value still counts as null, so `criterion:` is refused, located at column
  // 11, just past the ten characters of the key and its colon.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"criterion: c\nstream: yes\n",
       "invalid boolean (strict mode expects true/false) at line 2, column 9"},
      {"criterion: c\nartifacts: a\n", "expected sequence start at line 2, column 12"},
      {"- c\n", "expected mapping start at line 1, column 1"},
      {"label: x\n",
       "unknown field `label`, expected one of criterion, task, stream, artifacts at line 1, "
       "column 1"},
      {"criterion:\n", "invalid type: null, expected a string at line 1, column 11"},
      {"task: x\n", "missing field `criterion` at line 1, column 1"},
  };
  for (const auto& [text, message] : cases) {
    auto d = read_yaml_document(text);
    ASSERT_TRUE(d.has_value());
    auto result = read_record(d->root(Dialect::yaml_text), kEntry);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(), message);
  }
}

}  // namespace
}  // namespace base
