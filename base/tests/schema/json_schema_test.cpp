// The validator's own contract beyond the suite: what a violation says and where, what a schema
// is refused for, references across registered documents, `uniqueItems` equality, exact verdicts
// on numbers (as written or as held), long texts, patterns and many required names, and
// evaluation that must not run away (reference loops, deep values, unions nested in depth,
// fan-outs, long texts and names, costly patterns, merged annotations, several threads), with the
// seed inputs of the schema fuzz target that once made it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/schema/ecma_regex.hpp"
#include "base/schema/ecma_translation.hpp"
#include "base/schema/json_schema.hpp"
#include "base/testing/colliding_texts.hpp"
#include "base/testing/long_names.hpp"
#include "base/testing/schema_cost_cases.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/utf8.hpp"

namespace {

base::Json json(std::string_view text) {
  auto value = base::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : base::Json();
}

std::vector<std::string> rendered(std::string_view schema_text, std::string_view instance_text) {
  auto schema = base::compile_json_schema(json(schema_text));
  if (!schema) return {"refused: " + schema.error().render()};
  std::vector<std::string> out;
  const base::Json instance = json(instance_text);
  for (const base::SchemaViolation& violation : schema->validate(instance)) {
    out.push_back(violation.render());
  }
  EXPECT_EQ(schema->is_valid(instance), out.empty());
  return out;
}

using Texts = std::vector<std::string>;

// A value read as an answer is read, keeping the texts of its numbers.
struct ReadValue {
  base::Json value;
  base::JsonNumberTexts numbers;
};
ReadValue read_keeping_numbers(std::string_view text) {
  ReadValue read;
  auto value = base::parse_json(text, base::JsonReadOptions{.number_texts = &read.numbers});
  EXPECT_TRUE(value.has_value()) << text;
  if (value) read.value = std::move(*value);
  return read;
}

// `rendered`, with the schema and the instance read keeping their numbers' texts.
std::vector<std::string> rendered_as_written(std::string_view schema_text,
                                             std::string_view instance_text) {
  const ReadValue schema_read = read_keeping_numbers(schema_text);
  auto schema = base::compile_json_schema(
      schema_read.value, base::SchemaCompileOptions{.number_texts = &schema_read.numbers});
  if (!schema) return {"refused: " + schema.error().render()};
  const ReadValue instance = read_keeping_numbers(instance_text);
  std::vector<std::string> out;
  for (const base::SchemaViolation& violation :
       schema->validate(instance.value, &instance.numbers)) {
    out.push_back(violation.render());
  }
  EXPECT_EQ(schema->is_valid(instance.value, &instance.numbers), out.empty());
  return out;
}

TEST(JsonSchema, ViolationsNameThePlaceAndTheCause) {
  struct Case {
    std::string_view schema;
    std::string_view instance;
    Texts expected;
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"age":{"type":"integer"}},"required":["name"]})",
       R"({"age":"x"})",
       {"at `/age`: expected integer, found string", "the required property `name` is missing"}},
      {R"({"properties":{"a":true},"additionalProperties":false})",
       R"({"a":1,"b/c":2})",
       {"at `/b~1c`: property `b/c` is not allowed (`additionalProperties` is false)"}},
      {R"({"items":{"type":["string","null"]}})",
       R"(["a",null,3.5])",
       {"at `/2`: expected null or string, found number"}},
      {R"({"prefixItems":[{"const":1}],"items":false})",
       R"([2,3])",
       {"at `/0`: 2 is not the required value 1",
        "at `/1`: this item is not allowed (`items` is false)"}},
      {R"({"minimum":10,"exclusiveMaximum":20,"multipleOf":4})",
       "20",
       {"20 is not less than the exclusive maximum 20"}},
      {R"({"minimum":10,"multipleOf":4})",
       "6",
       {"6 is less than the minimum 10", "6 is not a multiple of 4"}},
      {R"({"minLength":3,"pattern":"^a"})",
       R"("bé")",
       {"the text has 2 characters, fewer than the minimum 3",
        R"("bé" does not match the pattern "^a")"}},
      {R"({"enum":["red","green"]})",
       R"("blue")",
       {R"("blue" is not one of the allowed values ["red","green"])"}},
      {R"({"anyOf":[{"type":"string"},{"type":"number"}]})",
       "null",
       {"the value matches none of the 2 `anyOf` schemas (0: expected string, found null; 1: "
        "expected number, found null)"}},
      {R"({"properties":{"p":{"oneOf":[{"required":["a","b"]},{"properties":{"c":{"type":"string"}}}]}}})",
       R"({"p":{"c":1}})",
       {"at `/p`: the value matches none of the 2 `oneOf` schemas (0: the required property `a` is "
        "missing (and 1 more); 1: at `/p/c`: expected string, found integer)"}},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0},{"type":"string"}]})",
       "3",
       {"the value matches `oneOf` schemas 0 and 1, but must match exactly one"}},
      {R"({"not":{"type":"null"}})", "null", {"the value must not match the `not` schema"}},
      {R"({"uniqueItems":true,"contains":{"type":"string"}})",
       "[1,1.0]",
       {"items 0 and 1 are equal, but items must be unique",
        "no item matches the `contains` schema"}},
      {R"({"dependentRequired":{"card":["billing"]},"propertyNames":{"maxLength":4}})",
       R"({"card":1,"address":2})",
       {"the property `billing` is required when `card` is present",
        "the property name `address` does not match the `propertyNames` schema"}},
      {R"({"properties":{"a":true},"unevaluatedProperties":false,"allOf":[{"properties":{"b":true}}]})",
       R"({"a":1,"b":2,"c":3})",
       {"at `/c`: property `c` is not allowed (`unevaluatedProperties` is false)"}},
      {"false", "{}", {"no value is allowed here (the schema is false)"}},
      // Each name is judged on its own, through a reference as directly.
      {R"({"$defs":{"short":{"maxLength":3}},"propertyNames":{"$ref":"#/$defs/short"}})",
       R"({"ab":1,"abcdef":2,"cd":3})",
       {"the property name `abcdef` does not match the `propertyNames` schema"}},
      // `format` is an annotation only.
      {R"({"format":"email"})", R"("not an address")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " on " + std::string(c.instance));
    EXPECT_EQ(rendered(c.schema, c.instance), c.expected);
  }
}

TEST(JsonSchema, KeywordLocationsPointIntoTheSchema) {
  auto schema = base::compile_json_schema(
      json(R"({"$defs":{"n":{"type":"number"}},"properties":{"a":{"$ref":"#/$defs/n"}}})"));
  ASSERT_TRUE(schema.has_value());
  const auto violations = schema->validate(json(R"({"a":"x"})"));
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].instance_location, "/a");
  EXPECT_EQ(violations[0].keyword_location, "/$defs/n/type");
  EXPECT_EQ(violations[0].message, "expected number, found string");
}

TEST(JsonSchema, RefusesSchemasItCannotHonour) {
  struct Case {
    std::string_view schema;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"type":"strin"})", "at `/type`: unknown type `strin`"},
      {R"({"minLength":-1})", "at `/minLength`: `minLength` must be a non-negative integer"},
      {R"({"required":"name"})", "at `/required`: `required` must be an array of strings"},
      {R"({"properties":{"a":3}})", "at `/properties/a`: a schema must be an object or a boolean"},
      {R"({"allOf":[]})", "at `/allOf`: `allOf` must be a non-empty array of schemas"},
      {R"({"items":[{"type":"string"}]})",
       "at `/items`: `items` must be a schema in 2020-12 (a tuple is `prefixItems`)"},
      {R"({"$schema":"http://json-schema.org/draft-03/schema#"})",
       "at `/$schema`: unsupported `$schema` `http://json-schema.org/draft-03/schema#`: the drafts "
       "known are draft-04, draft-06, draft-07, 2019-09 and 2020-12"},
      {R"({"properties":{"a":{"$ref":"#/$defs/missing"}}})",
       "at `/properties/a/$ref`: cannot resolve reference `#/$defs/missing`: nothing is at "
       "`/$defs/missing`"},
      {R"({"$ref":"#nowhere"})",
       "at `/$ref`: cannot resolve reference `#nowhere`: `` has no anchor `nowhere`"},
      {R"({"$ref":"https://example.com/other.json"})",
       "at `/$ref`: cannot resolve reference `https://example.com/other.json`: no schema is known "
       "as `https://example.com/other.json` (documents are never fetched; register it)"},
      {R"j({"pattern":"^(?=a)"})j",
       "at `/pattern`: cannot use regular expression `^(?=a)`: lookahead `(?=` is not supported"},
      {R"j({"patternProperties":{"(a)\\1":true}})j",
       "at `/patternProperties/(a)\\1`: cannot use regular expression `(a)\\1`: backreference "
       "`\\1` is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto schema = base::compile_json_schema(json(c.schema));
    ASSERT_FALSE(schema.has_value());
    EXPECT_EQ(schema.error().render(), c.error);
  }
}

TEST(JsonSchema, DraftComesFromDollarSchemaElseTheDefault) {
  const base::Json one_point_zero = json("1.0");
  auto draft4 = base::compile_json_schema(
      json(R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})"));
  ASSERT_TRUE(draft4.has_value());
  EXPECT_EQ(draft4->draft(), base::SchemaDraft::draft4);
  EXPECT_FALSE(draft4->is_valid(one_point_zero));

  auto latest = base::compile_json_schema(json(R"({"type":"integer"})"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->draft(), base::SchemaDraft::draft2020_12);
  EXPECT_TRUE(latest->is_valid(one_point_zero));

  // Draft-07 ignores the siblings of `$ref`; 2019-09 and later apply them.
  const std::string_view with_sibling = R"({"$defs":{"s":{}},"$ref":"#/$defs/s","type":"string"})";
  auto old = base::compile_json_schema(
      json(with_sibling), base::SchemaCompileOptions{.default_draft = base::SchemaDraft::draft7});
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->is_valid(json("5")));
  EXPECT_FALSE(latest->is_valid(json("\"5\"")));
}

TEST(JsonSchema, ReachesRegisteredDocumentsOnlyAndKeepsThem) {
  std::optional<base::JsonSchema> schema;
  {
    base::SchemaRegistry registry;
    registry.add("https://example.com/defs.json",
                 json(R"({"$defs":{"id":{"type":"string","minLength":2}}})"));
    auto compiled = base::compile_json_schema(
        json(
            R"({"$id":"https://example.com/root.json","properties":{"id":{"$ref":"defs.json#/$defs/id"}}})"),
        base::SchemaCompileOptions{.registry = &registry});
    ASSERT_TRUE(compiled.has_value()) << compiled.error().render();
    schema = std::move(*compiled);
  }
  // The registry is gone; the compiled schema holds what it reached.
  EXPECT_TRUE(schema->is_valid(json(R"({"id":"ab"})")));
  const auto violations = schema->validate(json(R"({"id":"a"})"));
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].keyword_location, "https://example.com/defs.json#/$defs/id/minLength");
}

constexpr std::string_view kLoopError =
    "the schema refers back to itself without moving into the value (an endless reference loop)";
constexpr std::string_view kDepthError = "the schema and value nest deeper than 512 levels";
constexpr std::string_view kCostError = "the schema is too costly to apply to this answer";

// `depth` arrays, each the one item of the one around it.
base::Json nested_arrays(int depth) {
  base::Json value = base::Json::array();
  for (int i = 0; i < depth; ++i) value = base::Json::array({std::move(value)});
  return value;
}

// A chain of `length` definitions, each an `anyOf` of two references to the next that gathers
// what its branches evaluated, so nothing can be remembered: its work doubles with each level.
base::Json costly_chain(int length) {
  base::Json defs = base::Json::object();
  for (int i = 0; i < length; ++i) {
    const base::Json next = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
    defs["d" + std::to_string(i)] = {{"anyOf", base::Json::array({next, next})},
                                     {"unevaluatedProperties", false}};
  }
  defs["d" + std::to_string(length)] = {{"type", "object"}};
  return base::Json{{"$defs", defs}, {"$ref", "#/$defs/d0"}};
}

// A reference loop, a value nested too deep for the schema and a spent budget are errors, not
// failures: wherever one arises, in a branch whose failure would be inverted or set aside as
// well, it ends the check, which refuses the answer with the error's text alone.
TEST(JsonSchema, AnErrorEndsTheCheckWhereverItArises) {
  const base::Json loop = json(R"({"a":{"$ref":"#/$defs/a"}})");
  const base::Json recursive = json(R"({"L":{"items":{"allOf":[{"$ref":"#/$defs/L"}]}}})");
  const base::Json to_loop = json(R"({"$ref":"#/$defs/a"})");
  const base::Json to_recursive = json(R"({"$ref":"#/$defs/L"})");
  auto with = [](const base::Json& defs, base::Json schema) {
    schema["$defs"] = defs;
    return schema;
  };
  base::Json costly_under_not = costly_chain(40);
  costly_under_not["not"] = {{"$ref", "#/$defs/d0"}};
  costly_under_not.erase("$ref");
  struct Case {
    std::string name;
    base::Json schema;
    base::Json instance;
    std::string_view error;
  };
  const Case cases[] = {
      {"a loop at the root", json(R"({"$ref":"#"})"), json("{}"), kLoopError},
      {"a loop through allOf",
       json(
           R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})"),
       json("{}"), kLoopError},
      {"a loop under not", with(loop, {{"not", to_loop}}), json("1"), kLoopError},
      {"a loop in an anyOf branch beside one that holds",
       with(loop, {{"anyOf", base::Json::array({to_loop, true})}}), json("1"), kLoopError},
      {"a loop in a oneOf branch", with(loop, {{"oneOf", base::Json::array({to_loop, true})}}),
       json("1"), kLoopError},
      {"a loop in an if", with(loop, {{"if", to_loop}, {"else", true}}), json("1"), kLoopError},
      {"a loop in contains", with(loop, {{"contains", to_loop}, {"minContains", 0}}), json("[1]"),
       kLoopError},
      {"a loop in propertyNames", with(loop, {{"propertyNames", {{"not", to_loop}}}}),
       json(R"({"x":1})"), kLoopError},
      {"a loop in a dependent schema",
       with(loop, {{"dependentSchemas", {{"x", {{"not", to_loop}}}}}}), json(R"({"x":1})"),
       kLoopError},
      {"a deep value", with(recursive, to_recursive), nested_arrays(5000), kDepthError},
      {"a deep value under not", with(recursive, {{"not", to_recursive}}), nested_arrays(5000),
       kDepthError},
      {"a deep value in an anyOf branch",
       with(recursive, {{"anyOf", base::Json::array({to_recursive, true})}}), nested_arrays(5000),
       kDepthError},
      {"a spent budget under not", costly_under_not, json("{}"), kCostError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = base::compile_json_schema(c.schema);
    ASSERT_TRUE(schema.has_value()) << schema.error().render();
    EXPECT_FALSE(schema->is_valid(c.instance));
    const auto violations = schema->validate(c.instance);
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_THAT(violations[0].message, ::testing::StartsWith(std::string(c.error)));
  }

  // The same recursion over a value shallow enough is checked, and `not` inverts its verdict.
  auto shallow = base::compile_json_schema(with(recursive, {{"not", to_recursive}}));
  ASSERT_TRUE(shallow.has_value());
  EXPECT_FALSE(shallow->is_valid(nested_arrays(3)));
  const auto violations = shallow->validate(nested_arrays(3));
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].message, "the value must not match the `not` schema");
}

TEST(JsonSchema, ALongChainOfReferencesIsRefusedNotRecursedThrough) {
  auto chain = [](int length) {
    base::Json defs = base::Json::object();
    for (int i = 0; i < length; ++i) {
      defs["d" + std::to_string(i)] = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
    }
    defs["d" + std::to_string(length)] = {{"type", "string"}};
    return base::Json{{"$defs", defs}, {"$ref", "#/$defs/d0"}};
  };
  auto short_chain = base::compile_json_schema(chain(50));
  ASSERT_TRUE(short_chain.has_value()) << short_chain.error().render();
  EXPECT_FALSE(short_chain->is_valid(json("1")));
  auto long_chain = base::compile_json_schema(chain(5000));
  ASSERT_FALSE(long_chain.has_value());
  EXPECT_NE(long_chain.error().cause.find("nests deeper than 256 levels"), std::string::npos);
}

// A tree whose nodes are one of two object shapes, each naming its children by reference.
constexpr std::string_view kTreeSchema =
    R"({"$defs":{"node":{"oneOf":[)"
    R"({"type":"object","required":["kind"],"properties":{"children":{"type":"array","items":{"$ref":"#/$defs/node"}}}},)"
    R"({"type":"object","required":["name"],"properties":{"children":{"type":"array","items":{"$ref":"#/$defs/node"}}}}]}},)"
    R"("$ref":"#/$defs/node"})";

// `depth` levels of {"kind", "children"} above a leaf.
base::Json tree(int depth, base::Json leaf) {
  base::Json value = std::move(leaf);
  for (int i = 0; i < depth; ++i) {
    value = base::Json{{"kind", "k"}, {"children", base::Json::array({std::move(value)})}};
  }
  return value;
}

// A chain of `length` definitions, each an `anyOf` of two references to the next, ending in a
// text.
base::Json union_chain(int length) {
  base::Json defs = base::Json::object();
  for (int i = 0; i < length; ++i) {
    const base::Json next = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
    defs["d" + std::to_string(i)] = {{"anyOf", base::Json::array({next, next})}};
  }
  defs["d" + std::to_string(length)] = {{"type", "string"}};
  return base::Json{{"$defs", defs}, {"$ref", "#/$defs/d0"}};
}

constexpr std::size_t kMessageBound = 1000;

// Unions nested as deep as an answer may go: the work does not double with each level, so each
// instance gets its real verdict, and the text of a failure, which quotes each level below it,
// stays within the bound. The shallow tree shows the full text the bound leaves alone.
TEST(JsonSchema, NestedUnionsGiveTheirVerdictAndABoundedText) {
  auto tree_schema = base::compile_json_schema(json(kTreeSchema));
  ASSERT_TRUE(tree_schema.has_value());
  const auto shallow = tree_schema->validate(tree(1, base::Json::object()));
  ASSERT_EQ(shallow.size(), 1u);
  EXPECT_EQ(shallow[0].message,
            "the value matches none of the 2 `oneOf` schemas (0: at `/children/0`: the value "
            "matches none of the 2 `oneOf` schemas (0: the required property `kind` is missing; 1: "
            "the required property `name` is missing); 1: at `/children/0`: the value matches "
            "none of the 2 `oneOf` schemas (0: the required property `kind` is missing; 1: the "
            "required property `name` is missing) (and 1 more))");

  struct Case {
    const base::JsonSchema* schema;
    std::string name;
    base::Json instance;
    std::string_view failure;  // the start of the one violation; empty: valid
  };
  auto chain_schema = base::compile_json_schema(union_chain(30));
  ASSERT_TRUE(chain_schema.has_value());
  std::vector<Case> cases;
  for (int depth : {18, 24, 30}) {
    cases.push_back(
        {&*tree_schema, "tree invalid at " + std::to_string(depth),
         tree(depth, base::Json::object()),
         "the value matches none of the 2 `oneOf` schemas (0: at `/children/0`: the "
         "value matches none of the 2 `oneOf` schemas (0: at `/children/0/children/0`"});
  }
  for (int depth : {20, 30}) {
    cases.push_back({&*tree_schema, "tree valid at " + std::to_string(depth),
                     tree(depth, base::Json{{"name", "leaf"}}), ""});
  }
  std::vector<base::JsonSchema> chains;
  for (int length : {16, 24}) {
    auto compiled = base::compile_json_schema(union_chain(length));
    ASSERT_TRUE(compiled.has_value());
    chains.push_back(std::move(*compiled));
  }
  for (const base::JsonSchema* chain : {&chains[0], &chains[1], &*chain_schema}) {
    cases.push_back({chain, "chain, a number", json("1"),
                     "the value matches none of the 2 `anyOf` schemas (0: the value matches none "
                     "of the 2 `anyOf` schemas (0: "});
    cases.push_back({chain, "chain, a text", json(R"("x")"), ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto violations = c.schema->validate(c.instance);
    EXPECT_EQ(c.schema->is_valid(c.instance), c.failure.empty());
    if (c.failure.empty()) {
      EXPECT_TRUE(violations.empty()) << violations.front().render();
      continue;
    }
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_THAT(violations[0].message, ::testing::StartsWith(std::string(c.failure)));
    EXPECT_LE(base::utf8_char_count(violations[0].message), kMessageBound);
  }
}

// One violation's text, however long what it names, and a union of many branches, each quoting
// its own failure.
TEST(JsonSchema, LongMessagesAreCutShort) {
  const std::string long_name = "k" + std::string(5000, 'e');
  base::Json wide = base::Json::array();
  for (int i = 0; i < 40; ++i) wide.push_back({{"const", "option number " + std::to_string(i)}});
  struct Case {
    base::Json schema;
    base::Json instance;
    std::string_view start;
  } cases[] = {
      {json(R"({"additionalProperties":false})"), base::Json{{long_name, 1}}, "property `keee"},
      {base::Json{{"anyOf", wide}}, json(R"("none")"),
       R"(the value matches none of the 40 `anyOf` schemas (0: "none" is not the required value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto schema = base::compile_json_schema(c.schema);
    ASSERT_TRUE(schema.has_value());
    const auto violations = schema->validate(c.instance);
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_THAT(violations[0].message, ::testing::StartsWith(std::string(c.start)));
    EXPECT_THAT(violations[0].message, ::testing::EndsWith("..."));
    EXPECT_EQ(base::utf8_char_count(violations[0].message), kMessageBound);
  }
}

// A schema whose work multiplies with depth even when nothing is shared (every level gathers what
// its branches evaluated) is refused with one violation rather than run to the end; a large
// ordinary answer gets a budget to match its size.
TEST(JsonSchema, AnEvaluationTooCostlyIsRefused) {
  auto costly = base::compile_json_schema(costly_chain(40));
  ASSERT_TRUE(costly.has_value());
  const base::Json empty = base::Json::object();
  EXPECT_FALSE(costly->is_valid(empty));
  const auto refused = costly->validate(empty);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].instance_location, "");
  EXPECT_THAT(refused[0].message, ::testing::StartsWith(std::string(kCostError)));

  auto findings = base::compile_json_schema(json(
      R"({"type":"array","items":{"$ref":"#/$defs/finding"},"$defs":{"finding":{"anyOf":[)"
      R"({"required":["file"],"properties":{"file":{"type":"string"},"line":{"minimum":1}}},)"
      R"({"required":["note"],"properties":{"note":{"type":"string"}}}],"unevaluatedProperties":false}}})"));
  ASSERT_TRUE(findings.has_value());
  base::Json many = base::Json::array();
  for (int i = 0; i < 20000; ++i) many.push_back({{"file", "a.cpp"}, {"line", i + 1}});
  EXPECT_TRUE(findings->validate(many).empty());
  many.push_back({{"line", 0}});
  const auto last = findings->validate(many);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last[0].render(),
            "at `/20000`: the value matches none of the 2 `anyOf` schemas (0: at `/20000/line`: 0 "
            "is less than the minimum 1 (and 1 more); 1: the required property `note` is missing)");
}

// Two values are the same item for `uniqueItems` exactly when `const` holds them equal: numbers
// by value (exactly, beyond the doubles' whole numbers too), objects whatever their member order,
// and nothing else, however the parts of two values could run together.
TEST(JsonSchema, UniqueItemsTakesTheSchemasEquality) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1.0", true},
      {"-0.0", "0", true},
      {"100", "1e2", true},
      {"0.1", "0.10000000000000001", true},
      {"1e300", "1e300", true},
      {"1.5", "1.25", false},
      {"9007199254740992", "9007199254740992.0", true},
      {"9007199254740993", "9007199254740992.0", false},
      {"18446744073709551615", "1.8446744073709552e19", false},
      {"-9223372036854775808", "-9.223372036854775808e18", true},
      {"1", "true", false},
      {"0", "false", false},
      {"null", "false", false},
      {R"("1")", "1", false},
      {R"("")", "[]", false},
      {"[]", "{}", false},
      {R"({"a":1,"b":[2,{"c":3}]})", R"({"b":[2.0,{"c":3}],"a":1.0})", true},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {"[[1,[2]]]", "[[1.0,[2.0]]]", true},
      {"[1,2]", "[2,1]", false},
      {"[[]]", "[[],[]]", false},
      {R"(["ab","c"])", R"(["a","bc"])", false},
      {R"({"a":"b","c":"d"})", R"({"a":"b\",\"c\":\"d"})", false},
      {R"({"ab":"c"})", R"({"a":"bc"})", false},
      {R"(["s1:a"])", R"(["s1:", "a"])", false},
  };
  auto unique = base::compile_json_schema(json(R"({"uniqueItems":true})"));
  ASSERT_TRUE(unique.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + std::string(c.b));
    const base::Json pair = base::Json::array({json(c.a), json(c.b)});
    Texts messages;
    for (const base::SchemaViolation& violation : unique->validate(pair)) {
      messages.push_back(violation.keyword_location + ": " + violation.render());
    }
    EXPECT_EQ(messages, c.equal ? Texts{"/uniqueItems: items 0 and 1 are equal, but items must be "
                                        "unique"}
                                : Texts{});
    EXPECT_EQ(unique->is_valid(pair), !c.equal);
    auto same = base::compile_json_schema(base::Json{{"const", json(c.a)}});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->is_valid(json(c.b)), c.equal);
  }
  // The pair named is the first item that repeats an earlier one, with the earlier one.
  EXPECT_EQ(rendered(R"({"uniqueItems":true})", "[1,2,3,2,1]"),
            Texts{"items 1 and 3 are equal, but items must be unique"});
  EXPECT_EQ(rendered(R"({"items":{"uniqueItems":true}})", R"([[1,2],[3,{"a":[]},{"a":[]}]])"),
            Texts{"at `/1`: items 1 and 2 are equal, but items must be unique"});
}

// `count` distinct texts of `bytes` bytes each, as a JSON array.
base::Json distinct_texts(int count, std::size_t bytes) {
  base::Json texts = base::Json::array();
  for (int i = 0; i < count; ++i) {
    std::string text(bytes, 'x');
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    texts.push_back(std::move(text));
  }
  return texts;
}

// Under `unevaluatedItems`, an `allOf` whose first leaf evaluates item 0 by `prefixItems` and
// whose others each evaluate one more item by `contains` (items 1 to count - 1, but `left_out`),
// over the items 0 to count - 1.
base::Json leaves_evaluating(int count, int left_out) {
  base::Json leaves = base::Json::array({json(R"({"prefixItems":[true]})")});
  for (int i = 1; i < count; ++i) {
    if (i != left_out) leaves.push_back({{"contains", {{"const", i}}}});
  }
  return base::Json{{"allOf", leaves}, {"unevaluatedItems", false}};
}

// The JSON text of an array of the names "m0" to "m{count - 1}", and an object with a member of
// each name but `left_out`, read as the reader reads an answer.
std::string names_text(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i > 0 ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  return text + "]";
}
base::Json object_of_names(int count, int left_out = -1) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i == left_out) continue;
    text += (text.size() > 1 ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  }
  return json(text + "}");
}

// Texts made to share one std::hash, as an answer may be written to: items whose written-down
// form ("s20:" and the text) collides, or an object whose member names do. Empty where std::hash
// is not the one they are made for.
base::Json colliding_items(std::size_t count) {
  base::Json items = base::Json::array();
  for (std::string& text : base::testing::std_hash_colliding_texts(count, 20, "s20:")) {
    items.push_back(std::move(text));
  }
  return items;
}
base::Json object_of_colliding_names(std::size_t count) {
  base::Json object = base::Json::object();
  for (std::string& name : base::testing::std_hash_colliding_texts(count, 16)) {
    object[std::move(name)] = 1;
  }
  return object;
}

// Verdicts once given wrong, each by the exact meaning of its keyword: `multipleOf` on the
// numbers' decimal values at every magnitude and on the exact values of large integers and binary
// fractions, long texts under `uniqueItems` read once and never refused for their size, texts made
// to share one std::hash, patterns that ECMA-262 allows, and thousands of required names in an
// object of thousands of members.
TEST(JsonSchema, GivesTheExactVerdictAtEveryMagnitude) {
  const std::string long_text(3'300'000, 'a');
  const std::string required = names_text(50'000);
  base::Json hundred_items = base::Json::array();
  for (int i = 0; i < 100; ++i) hundred_items.push_back(i);
  const base::Json colliding = colliding_items(1'000);
  const base::Json colliding_names = object_of_colliding_names(2'000);
  if (colliding.empty() || colliding_names.empty()) {
    GTEST_SKIP() << "std::hash is not the one the colliding texts are made for";
  }
  struct Case {
    std::string_view label;
    base::Json schema;
    base::Json instance;
    bool valid;
  };
  const Case cases[] = {
      {"an odd quotient past 5e8", json(R"({"multipleOf":2})"), json("1000000001.0"), false},
      {"an even quotient past 5e8", json(R"({"multipleOf":2})"), json("1000000002.0"), true},
      {"a thousandth against hundredths", json(R"({"multipleOf":0.01})"), json("12345678.901"),
       false},
      {"tenths against hundredths", json(R"({"multipleOf":0.01})"), json("12345678.9"), true},
      {"a tiny fraction over a whole", json(R"({"multipleOf":1})"), json("3.0000000001"), false},
      {"a tiny number", json(R"({"multipleOf":1})"), json("1e-10"), false},
      {"an odd integer beyond the doubles", json(R"({"multipleOf":2.0})"), json("9007199254740993"),
       false},
      {"an even integer beyond the doubles", json(R"({"multipleOf":2.0})"),
       json("9007199254740994"), true},
      {"a power of ten against 3", json(R"({"multipleOf":3})"), json("1e20"), false},
      {"three powers of ten against 3", json(R"({"multipleOf":3})"), json("3e20"), true},
      {"decimals no binary float holds", json(R"({"multipleOf":0.0001})"), json("0.0075"), true},
      {"thirds of a decimal", json(R"({"multipleOf":0.3})"), json("-0.9"), true},
      {"a large power of ten against a small one", json(R"({"multipleOf":1e-5})"), json("1e300"),
       true},
      {"a half beyond a large divisor", json(R"({"multipleOf":1e308})"), json("1.5e308"), false},
      {"the largest integer against a factor", json(R"({"multipleOf":65537})"),
       json("18446744073709551615"), true},
      {"the largest integer against a non-factor", json(R"({"multipleOf":7})"),
       json("18446744073709551615"), false},
      {"zero", json(R"({"multipleOf":0.7})"), json("-0.0"), true},
      {"three times 2^64 against 3", json(R"({"multipleOf":3})"), json("55340232221128654848"),
       true},
      {"minus three times 2^64 against 3", json(R"({"multipleOf":3})"),
       json("-55340232221128654848"), true},
      {"2^70 against 3", json(R"({"multipleOf":3})"), json("1180591620717411303424"), false},
      {"2^64 against 1024", json(R"({"multipleOf":1024})"), json("18446744073709551616"), true},
      {"2^64 against 3", json(R"({"multipleOf":3})"), json("18446744073709551616"), false},
      {"one against 2^-30", json(R"({"multipleOf":0.000000000931322574615478515625})"), json("1"),
       true},
      {"three halves against 2^-30", json(R"({"multipleOf":0.000000000931322574615478515625})"),
       json("1.5"), true},
      {"a tenth against 2^-30", json(R"({"multipleOf":0.000000000931322574615478515625})"),
       json("0.1"), false},
      {"1e308 against a decimal fraction", json(R"({"multipleOf":0.123456789})"), json("1e308"),
       false},
      {"1e308 against a half", json(R"({"multipleOf":0.5})"), json("1e308"), true},
      {"two distinct texts of 3.3 MB", json(R"({"type":"array","uniqueItems":true})"),
       base::Json::array({long_text, long_text + "b"}), true},
      {"two equal texts of 3.3 MB", json(R"({"type":"array","uniqueItems":true})"),
       base::Json::array({long_text, long_text}), false},
      {"500 distinct texts of 20 KB", json(R"({"type":"array","uniqueItems":true})"),
       distinct_texts(500, 20'000), true},
      {"1,000 distinct texts sharing one std::hash", json(R"({"uniqueItems":true})"), colliding,
       true},
      {"1,000 texts sharing one std::hash, one twice", json(R"({"uniqueItems":true})"),
       [&] {
         base::Json twice = colliding;
         twice.push_back(colliding[500]);
         return twice;
       }(),
       false},
      {"names sharing one std::hash, the required one missing", json(R"({"required":["zz"]})"),
       colliding_names, false},
      {"names sharing one std::hash, the required one present",
       json(R"({"required":[)" + base::to_compact_json(colliding_names.begin().key()) + "]}"),
       colliding_names, true},
      {"a 3.3 MB text read by each keyword that reads texts",
       base::Json{{"type", "string"},
                  {"minLength", 1},
                  {"maxLength", 4'000'000},
                  {"pattern", "^a+$"},
                  {"not", {{"enum", base::Json::array({"b", std::string(3'300'000, 'b')})}}},
                  {"anyOf", json(R"([{"pattern":"b"},{"minLength":3300000}])")}},
       long_text, true},
      {"any character", json(R"({"pattern":"^[\\s\\S]{3}$"})"), json(R"("a\n中")"), true},
      {"no white space", json(R"({"pattern":"^[\\S]+$"})"), json(R"("a b")"), false},
      {"a word character or no white space", json(R"({"pattern":"^[\\w\\S]$"})"), json(R"("中")"),
       true},
      {"a cased letter", json(R"({"pattern":"\\p{Cased_Letter}"})"), json(R"("中ʰ")"), false},
      {"an unassigned code point among the others", json(R"({"pattern":"^\\p{C}\\p{Other}$"})"),
       json(R"("\u0378\uffff")"), true},
      {"an unassigned code point outside the others", json(R"({"pattern":"\\P{C}"})"),
       json(R"("\u0378")"), false},
      {"no position between two characters of one kind", json(R"({"pattern":"\\B"})"),
       json(R"("aéa")"), false},
      {"no white space nor other", json(R"({"pattern":"^[^\\s\\p{C}]+$"})"), json(R"("a中!")"),
       true},
      {"no white space nor other, a space", json(R"({"pattern":"^[^\\s\\p{C}]+$"})"),
       json(R"("a b")"), false},
      {"neither a dollar nor unassigned", json(R"({"pattern":"^[^$\\p{Cn}]$"})"),
       json(R"("\ue000")"), true},
      {"a cased letter but no digit", json(R"({"pattern":"^[^\\P{LC}\\d]$"})"), json(R"("中")"),
       false},
      {"neither other nor unassigned", json(R"({"pattern":"^[^\\p{C}\\p{Cn}]$"})"),
       json(R"("\u0378")"), false},
      {"any white space", json(R"({"pattern":"^[^^a\\S]$"})"), json(R"("\u3000")"), true},
      {"50,000 required names present", json(R"({"required":)" + required + "}"),
       object_of_names(50'000), true},
      {"50,000 required names, the last missing", json(R"({"required":)" + required + "}"),
       object_of_names(50'000, 49'999), false},
      {"50,000 names required by one present",
       json(R"({"dependentRequired":{"m0":)" + required + "}}"), object_of_names(50'000), true},
      {"50,000 names required by one present, one missing",
       json(R"({"dependentRequired":{"m0":)" + required + "}}"), object_of_names(50'000, 7), false},
      {"20,000 names that 40 names of 5,600 bytes lack", base::testing::absent_dependencies(20'000),
       base::testing::object_of_long_names(5'600), true},
      {"a letter sought through 1 MB of digits", json(R"({"pattern":"\\p{L}"})"),
       std::string(1'000'000, '7'), false},
      {"a letter among 1 MB of digits", json(R"({"pattern":"\\p{L}"})"),
       std::string(1'000'000, '7') + "x", true},
      {"a thousand characters of four bytes", json(R"({"pattern":"^.{1,1000}$"})"),
       [] {
         std::string text;
         for (int i = 0; i < 1000; ++i) text += "😀";
         return text;
       }(),
       true},
      {"a count with leading zeros", json(R"({"pattern":"^(?:ab){0,030}$"})"), json(R"("abab")"),
       true},
      {"a count with leading zeros, as text", json(R"({"pattern":"^ab{0,030}$"})"),
       json(R"("ab{0,030}")"), false},
      {"at most 5,000 characters, over 5,000", json(R"({"pattern":"^.{0,5000}$"})"),
       std::string(5'000, 'c'), true},
      {"at most 5,000 characters, over 5,001", json(R"({"pattern":"^.{0,5000}$"})"),
       std::string(5'001, 'c'), false},
      {"a counted repetition in a short text", json(R"({"pattern":"a.{0,300}c"})"),
       "xx" + std::string(300, 'b') + "c", false},
      {"a counted repetition met in a short text", json(R"({"pattern":"a.{0,300}c"})"),
       "xa" + std::string(300, 'b') + "c", true},
      {"a thousand leaves that each evaluate the first item of a million",
       [] {
         base::Json leaves = base::Json::array();
         for (int i = 0; i < 1000; ++i) leaves.push_back(json(R"({"prefixItems":[true]})"));
         return base::Json{{"allOf", leaves}, {"unevaluatedItems", false}};
       }(),
       base::Json(std::vector<int>(1'000'000)), false},
      {"leaves that evaluate a hundred items between them", leaves_evaluating(100, -1),
       hundred_items, true},
      {"leaves that evaluate all but one of a hundred items", leaves_evaluating(100, 50),
       hundred_items, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto schema = base::compile_json_schema(c.schema);
    ASSERT_TRUE(schema.has_value()) << schema.error().render();
    EXPECT_EQ(schema->is_valid(c.instance), c.valid);
    const auto violations = schema->validate(c.instance);
    EXPECT_EQ(violations.empty(), c.valid);
    for (const base::SchemaViolation& violation : violations) {
      EXPECT_THAT(violation.message,
                  ::testing::Not(::testing::StartsWith(std::string(kCostError))));
    }
  }
  // What a missing name and a number that is no multiple are told.
  EXPECT_EQ(rendered(R"({"required":)" + required + "}",
                     base::to_compact_json(object_of_names(50'000, 49'999))),
            Texts{"the required property `m49999` is missing"});
  EXPECT_EQ(rendered(R"({"multipleOf":3})", "1e20"), Texts{"1e20 is not a multiple of 3"});
}

// Read as an answer is, with the texts of its numbers kept, a number is equal to another as the
// two were written: beyond a double's precision, two texts of one double are two numbers, and a
// float's text of an integer is that integer. Before, each was its double: 9007199254740993.0
// was not 9007199254740993, and two integers past 2^64 one apart were one item.
TEST(JsonSchema, EqualityTakesTheNumbersAsWritten) {
  struct Case {
    std::string_view schema;
    std::string_view instance;
    Texts expected;
  };
  const Case cases[] = {
      {R"({"const":9007199254740993})", "9007199254740993.0", {}},
      {R"({"const":9007199254740993})", "9.007199254740993e15", {}},
      {R"({"enum":["x",9007199254740993]})", "9007199254740993.0", {}},
      {R"({"enum":[[9007199254740993]]})", "[9007199254740993.0]", {}},
      {R"({"const":9007199254740992})",
       "9007199254740993.0",
       {"9007199254740993.0 is not the required value 9007199254740992"}},
      {R"({"const":18446744073709551616})",
       "18446744073709551617",
       {"18446744073709551617 is not the required value 1.8446744073709552e19"}},
      {R"({"const":-9223372036854775809})",
       "-9223372036854775808",
       {"-9223372036854775808 is not the required value -9.223372036854776e18"}},
      {R"({"const":12345678901234567890123})", "1.2345678901234567890123e22", {}},
      {R"({"const":{"id":12345678901234567890123}})", R"({"id":12345678901234567890123.000})", {}},
      {R"({"const":0.1})",
       "0.1000000000000000055511151231257827",
       {"0.1000000000000000055511151231257827 is not the required value 0.1"}},
      {R"({"const":1})", "1.0000000000000000000", {}},
      {R"({"const":0})", "-0.0000000000000000000e7", {}},
      {R"({"uniqueItems":true})", "[18446744073709551616,18446744073709551617]", {}},
      {R"({"uniqueItems":true})",
       "[[9007199254740993],[9007199254740993.0]]",
       {"items 0 and 1 are equal, but items must be unique"}},
      {R"({"uniqueItems":true})",
       "[1e23,100000000000000000000000]",
       {"items 0 and 1 are equal, but items must be unique"}},
      {R"({"uniqueItems":true})", "[1e23,99999999999999991611392]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " over " + std::string(c.instance));
    EXPECT_EQ(rendered_as_written(c.schema, c.instance), c.expected);
  }
  // A number is looked up as its text, for what reading that costs: 1,000 numbers of 800 digits
  // under an `enum` of them pay for their 800 KB. Before, each was a lookup of a short number,
  // at a fortieth of its time.
  std::string numbers = "[";
  for (int n = 0; n < 1'000; ++n) {
    numbers.append(n == 0 ? "" : ",").append(std::to_string(n)).append(".");
    numbers.append(796, static_cast<char>('1' + n % 9));
  }
  numbers.push_back(']');
  const ReadValue schema_read = read_keeping_numbers(R"({"items":{"enum":)" + numbers + "}}");
  auto schema = base::compile_json_schema(
      schema_read.value, base::SchemaCompileOptions{.number_texts = &schema_read.numbers});
  ASSERT_TRUE(schema.has_value());
  const ReadValue answer = read_keeping_numbers(numbers);
  base::SchemaCheckWork work;
  EXPECT_THAT(schema->validate(answer.value, &answer.numbers, &work), ::testing::IsEmpty());
  EXPECT_GT(work.spent, 1'000u * 800 / 16 * 20);
}

// `multipleOf` decides on the numbers as their texts wrote them, or as their doubles hold them,
// never on the doubles' shortest decimals where the texts wrote other numbers: 2^-31 written in
// full divides neither the text 4.656612873077393e-9 nor its double. Each case once given the
// other verdict is marked. Where a text was kept, the numbers as written decide alone; a text of
// more than 800 significant digits is decided as held.
TEST(JsonSchema, MultipleOfDecidesOnTheNumbersAsWrittenOrAsHeld) {
  constexpr std::string_view kTwoToMinus31 = "0.0000000004656612873077392578125";
  constexpr std::string_view kTenthHeld =
      "0.1000000000000000055511151231257827021181583404541015625";
  constexpr std::string_view kThreeTenthsHeld =
      "0.299999999999999988897769753748434595763683319091796875";
  auto divisor = [](std::string_view number) {
    return R"({"multipleOf":)" + std::string(number) + "}";
  };
  const std::string thirds = "0." + std::string(400, '3');
  const std::string nines = "0." + std::string(400, '9');
  const std::string many_thirds = "0." + std::string(900, '3');
  const std::string many_nines = "0." + std::string(900, '9');
  struct Case {
    std::string_view label;
    std::string schema;
    std::string instance;
    Texts expected;
  };
  const Case cases[] = {
      // Once accepted.
      {"2^-31 in full, ten times its shortest decimal",
       divisor(kTwoToMinus31),
       "4.656612873077393e-9",
       {"4.656612873077393e-9 is not a multiple of 0.0000000004656612873077392578125"}},
      {"2^-24 in full, a hundred times its shortest decimal",
       divisor("0.000000059604644775390625"),
       "5.960464477539063e-06",
       {"5.960464477539063e-06 is not a multiple of 0.000000059604644775390625"}},
      {"a tenth as held, against three tenths",
       divisor(kTenthHeld),
       "0.3",
       {"0.3 is not a multiple of 0.1000000000000000055511151231257827021181583404541015625"}},
      {"a tenth as held, against three tenths as held",
       divisor(kTenthHeld),
       std::string(kThreeTenthsHeld),
       {"0.299999999999999988897769753748434595763683319091796875 is not a multiple of "
        "0.1000000000000000055511151231257827021181583404541015625"}},
      {"a tenth, against three tenths as held",
       divisor("0.1"),
       std::string(kThreeTenthsHeld),
       {"0.299999999999999988897769753748434595763683319091796875 is not a multiple of 0.1"}},
      {"an integer beyond 64 bits whose float 2^32 divides",
       divisor("4294967296"),
       "123456789012345678901234567890",
       {"123456789012345678901234567890 is not a multiple of 4294967296"}},
      {"a fraction whose float is four, against two",
       divisor("2"),
       "4.0000000000000001",
       {"4.0000000000000001 is not a multiple of 2"}},
      // Once refused.
      {"1e23 against 1e22, as written", divisor("1e22"), "1e23", {}},
      {"2^64 + 2 against 3, as written", divisor("3"), "18446744073709551618", {}},
      // Unchanged.
      {"decimals no binary float holds", divisor("0.0001"), "0.0075", {}},
      {"one against 2^-31 in full, as held", divisor(kTwoToMinus31), "1", {}},
      {"ten times 2^-31 in full, both ways",
       divisor(kTwoToMinus31),
       "0.000000004656612873077392578125",
       {}},
      {"a tenth as held, against itself", divisor(kTenthHeld), std::string(kTenthHeld), {}},
      {"2^64 against 3",
       divisor("3"),
       "18446744073709551616",
       {"18446744073709551616 is not a multiple of 3"}},
      {"400 nines against 400 threes, as written", divisor(thirds), nines, {}},
      {"900 nines against 900 threes, only as held",
       divisor(many_thirds),
       many_nines,
       {many_nines.substr(0, 77) + "... is not a multiple of " + many_thirds.substr(0, 77) +
        "..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(rendered_as_written(c.schema, c.instance), c.expected);
  }
  // A number read without its text is read as its shortest decimal, as a float made in code is.
  EXPECT_EQ(rendered(divisor(kTwoToMinus31), "4.656612873077393e-9"), Texts{});
}

// A long text is read once for each array around it that must hold unique items: a few such
// arrays are checked, two hundred of them, each writing the text down again, spend the budget.
TEST(JsonSchema, UniqueItemsRereadingALongTextSpendsTheBudget) {
  auto schema = base::compile_json_schema(json(R"({"uniqueItems":true,"items":{"$ref":"#"}})"));
  ASSERT_TRUE(schema.has_value());
  auto nested = [](int depth) {
    base::Json value = std::string(3'200'000, 'x');
    for (int i = 0; i < depth; ++i) {
      base::Json outer = base::Json::array();
      outer.push_back(std::move(value));
      outer.push_back(i);
      value = std::move(outer);
    }
    return value;
  };
  EXPECT_TRUE(schema->validate(nested(20)).empty());
  const auto refused = schema->validate(nested(220));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0].message, ::testing::StartsWith(std::string(kCostError)));
}

// A keyword pays for what it reads of the value: the bytes of a text a `pattern`, a length or a
// name's check reads, and each member a walk over an object passes. So a long text or a wide
// object checked by twenty such keywords is accepted, and by three thousand refused, as reading
// it that often would take longer than an answer may.
TEST(JsonSchema, EachStepPaysForWhatItReads) {
  const std::string text(320'000, 'a');
  base::Json wide = base::Json::object();
  for (int i = 0; i < 5'000; ++i) wide["m" + std::to_string(i)] = i;
  struct Case {
    std::string_view label;
    std::string_view keyword;  // applied many times over
    base::Json instance;
  };
  const Case cases[] = {
      {"a pattern", R"({"pattern":"^a"})", base::Json(text)},
      {"a length", R"({"minLength":1})", base::Json(text)},
      {"a pattern of names", R"({"patternProperties":{"^a":true}})", base::Json{{text, 1}}},
      {"a schema of names", R"({"propertyNames":{"maxLength":400000}})", base::Json{{text, 1}}},
      {"a walk over the members", R"({"additionalProperties":{"type":"integer"}})", wide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const int times : {20, 3'000}) {
      base::Json all_of = base::Json::array();
      for (int i = 0; i < times; ++i) all_of.push_back(json(c.keyword));
      auto schema = base::compile_json_schema(base::Json{{"allOf", all_of}});
      ASSERT_TRUE(schema.has_value()) << schema.error().render();
      const auto violations = schema->validate(c.instance);
      EXPECT_EQ(schema->is_valid(c.instance), violations.empty());
      if (times == 20) {
        EXPECT_TRUE(violations.empty()) << violations[0].message;
      } else {
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_THAT(violations[0].message, ::testing::StartsWith(std::string(kCostError)));
      }
    }
  }
}

// Reads whose cost the text's size alone does not tell: lookups of names an object lacks pay for
// the names they hash, and what a subschema evaluated pays for its marks as they are merged.
// Where the work multiplies, each is refused as costly rather than run for seconds or minutes.
// Patterns that once were refused here are priced by what RE2 does and judged.
TEST(JsonSchema, ReadsPayForWhatTheyCost) {
  std::string lines;
  while (lines.size() < 1'000'000) lines += std::string(299, 'a') + "\nc";
  // Unions nested 30 levels deep under an annotation that keeps each branch from being
  // remembered, over `leaf`.
  auto multiplied = [](const base::Json& leaf, std::string_view unevaluated) {
    base::Json defs = base::Json::object();
    for (int i = 0; i < 30; ++i) {
      const base::Json next = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
      defs["d" + std::to_string(i)] = {{"anyOf", base::Json::array({next, next})}};
    }
    defs["d30"] = leaf;
    return base::Json{{"$defs", defs}, {"$ref", "#/$defs/d0"}, {unevaluated, false}};
  };
  struct Case {
    std::string_view label;
    base::Json schema;
    base::Json instance;
  };
  const Case cases[] = {
      {"names long ones lack, looked up under unions",
       multiplied(base::testing::absent_dependencies(200), "unevaluatedProperties"),
       base::testing::object_of_long_names(25'000)},
      {"the first of 10,000 items evaluated under unions",
       multiplied(json(R"({"prefixItems":[true]})"), "unevaluatedItems"),
       base::Json(std::vector<int>(10'000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto schema = base::compile_json_schema(c.schema);
    ASSERT_TRUE(schema.has_value()) << schema.error().render();
    EXPECT_FALSE(schema->is_valid(c.instance));
    const auto violations = schema->validate(c.instance);
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_THAT(violations[0].message, ::testing::StartsWith(std::string(kCostError)));
  }
  // A counted repetition over lines of 299 "a", each followed by a "c" on the next line, once
  // refused: a try reaches no further than its line, and one search of the whole text keeps to
  // the fast engine, so both are judged, as failing.
  for (const std::string_view pattern : {"a.{0,300}c", "a.{0,300}c.*"}) {
    SCOPED_TRACE(pattern);
    auto schema = base::compile_json_schema(base::Json{{"pattern", std::string(pattern)}});
    ASSERT_TRUE(schema.has_value());
    const auto violations = schema->validate(lines);
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_THAT(violations[0].message, ::testing::HasSubstr("does not match the pattern"));
  }
}

// Checks priced by what they really cost, each at the size an answer may have beside its small
// form: texts under patterns RE2 runs on its fast engine (or whose program is too large for it,
// read one place at a time) are never refused; a union of 100 variants reached through `$ref` is
// judged over 10,000 items; patterns whose places multiply are judged over long texts, alone or a
// hundred of them, where the text lacks the bytes a match must end with; a thousand failing
// branches against long names are summed up without being refused.
enum class Outcome { valid, invalid, refused };

// A schema cost case and what checking it must come to.
struct PricedCase {
  std::string_view label;
  base::testing::SchemaCostCase check;
  Outcome outcome;
};

// Checks each case both ways, which must agree: valid, invalid for a reason of its own, or
// refused with the budget's one violation.
void expect_outcomes(std::span<const PricedCase> cases) {
  for (const PricedCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto schema = base::compile_json_schema(c.check.schema);
    ASSERT_TRUE(schema.has_value()) << schema.error().render();
    EXPECT_EQ(schema->is_valid(c.check.answer), c.outcome == Outcome::valid);
    const auto violations = schema->validate(c.check.answer);
    switch (c.outcome) {
      case Outcome::valid:
        EXPECT_TRUE(violations.empty()) << violations[0].message;
        break;
      case Outcome::invalid:
        ASSERT_FALSE(violations.empty());
        EXPECT_THAT(violations[0].message,
                    ::testing::Not(::testing::StartsWith(std::string(kCostError))));
        break;
      case Outcome::refused:
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_THAT(violations[0].message, ::testing::StartsWith(std::string(kCostError)));
        break;
    }
  }
}

TEST(JsonSchema, ChecksArePricedByWhatTheyCost) {
  using namespace base::testing;
  using Case = PricedCase;
  const Case cases[] = {
      {"7 comments of 800 bytes under a line pattern", texts_under_pattern("^.{0,1000}$", 7, 800),
       Outcome::valid},
      {"a comment of 1001 characters under a line pattern",
       texts_under_pattern("^.{0,1000}$", 1, 1001), Outcome::invalid},
      {"8,000 notes of 560 bytes under a line pattern (4.9 MB)", notes(8'000, 560), Outcome::valid},
      {"50 names of letters", person_names(50), Outcome::valid},
      {"a link to a PDF document in 1 KB of prose", pdf_links(1'000), Outcome::valid},
      {"a link to a PDF document in 20 KB of prose", pdf_links(20'000), Outcome::valid},
      {"10 items of a union of 100 variants", variants_union(10), Outcome::valid},
      {"1,000 items of a union of 100 variants", variants_union(1'000), Outcome::valid},
      {"3,000 items of a union of 100 variants", variants_union(3'000), Outcome::valid},
      // A million branches tried, each a lookup of what the variant made of the item and the
      // remembering of it: most of a second's work.
      {"10,000 items of a union of 100 variants", variants_union(10'000), Outcome::refused},
      {"100 patterns that leave the fast engine over 500 bytes", counted_patterns_all_of(500),
       Outcome::valid},
      {"100 patterns that leave the fast engine over 100 KB", counted_patterns_all_of(100'000),
       Outcome::valid},
      {"100 patterns that leave the fast engine over 1 MB", counted_patterns_all_of(1'000'000),
       Outcome::valid},
      {"100 patterns that leave the fast engine over 900 bytes of names",
       counted_pattern_properties(900), Outcome::valid},
      {"100 patterns that leave the fast engine over 0.9 MB of names",
       counted_pattern_properties(900'000), Outcome::valid},
      {"a counted repetition over 90 texts of 100 bytes", counted_repetition_texts(90, 100),
       Outcome::invalid},
      {"a counted repetition over 90 texts of 100 KB", counted_repetition_texts(90, 100'000),
       Outcome::invalid},
      {"10 closed branches against 100 names", closed_branches(10, 100, 100), Outcome::invalid},
      {"1,000 closed branches against 100 names of 95 KB (9.5 MB)",
       closed_branches(1'000, 100, 95'000), Outcome::invalid},
  };
  expect_outcomes(cases);
}

// Pattern checks whose price was once wrong both ways (small ordinary answers refused, refusals
// after seconds of work), each beside its small form and the sizes where its verdict once turned
// into a refusal: each gets the verdict an established validator gives, and only a check that
// would run far longer than reading the answer is refused.
TEST(JsonSchema, PatternChecksArePricedBeforeTheyRun) {
  using namespace base::testing;
  const PricedCase cases[] = {
      {"a counted repetition over 1 KB of random a and b",
       text_under_pattern("a.{0,300}c", random_ab(1'000)), Outcome::invalid},
      {"... over 2 KB", text_under_pattern("a.{0,300}c", random_ab(2'000)), Outcome::invalid},
      {"... over 4 KB", text_under_pattern("a.{0,300}c", random_ab(4'000)), Outcome::invalid},
      {"... over 10 KB", text_under_pattern("a.{0,300}c", random_ab(10'000)), Outcome::invalid},
      {"a counted repetition over 10 KB of English words",
       text_under_pattern("a.{0,300}c", english_prose(10'000)), Outcome::valid},
      {"a counted class over 10 KB of random a and b",
       text_under_pattern("a[ab]{20}c", random_ab(10'000)), Outcome::invalid},
      {"... over 20 KB", text_under_pattern("a[ab]{20}c", random_ab(20'000)), Outcome::invalid},
      {"10 prose questions of 300 bytes", prose_questions(10, 300), Outcome::valid},
      {"300 prose questions of 300 bytes (90 KB)", prose_questions(300, 300), Outcome::valid},
      {"a capital, then a year, over 1 KB of prose",
       text_under_pattern("[A-Z].{0,100}[0-9]{4}", english_prose(1'000)), Outcome::invalid},
      {"... over 3 KB", text_under_pattern("[A-Z].{0,100}[0-9]{4}", english_prose(3'000)),
       Outcome::invalid},
      {"... over 8 KB", text_under_pattern("[A-Z].{0,100}[0-9]{4}", english_prose(8'000)),
       Outcome::invalid},
      {"100 distinct counted patterns over 1 KB", distinct_counted_patterns(1'000),
       Outcome::invalid},
      {"100 distinct counted patterns over 100 KB", distinct_counted_patterns(100'000),
       Outcome::invalid},
      {"a run of a, then random a and b, over 10 KB", run_then_random_ab(10'000), Outcome::invalid},
      {"30 texts that match from their first byte to their last", matching_texts(30, 0),
       Outcome::valid},
      {"3,000 such texts (0.9 MB)", matching_texts(3'000, 0), Outcome::valid},
      {"100 texts, none matching, under contains twice", texts_contain_counted_repetition(100),
       Outcome::invalid},
      {"10,000 such texts (1 MB)", texts_contain_counted_repetition(10'000), Outcome::invalid},
      {"a first text of 10 KB beside 40,000 zeros", padded_first_text(10'000, 40'000),
       Outcome::invalid},
      {"1,000 members under 100 patterns of names", keyed_members(1'000), Outcome::valid},
      {"1,000 texts under 100 small patterns", texts_under_many_patterns(1'000), Outcome::valid},
      {"50 names of letters", person_names(50), Outcome::valid},
      {"20,000 names of letters", person_names(20'000), Outcome::valid},
      // Limits users write every day, which RE2 reads on its fast engine.
      {"at most 300 words, over 150",
       text_under_pattern("^(?:\\S+\\s+){0,299}\\S+$", english_words(150)), Outcome::valid},
      {"at most 300 words, over 250 (1.4 KB)",
       text_under_pattern("^(?:\\S+\\s+){0,299}\\S+$", english_words(250)), Outcome::valid},
      {"at most 300 words, over 301",
       text_under_pattern("^(?:\\S+\\s+){0,299}\\S+$", english_words(301)), Outcome::invalid},
      {"at least 50 words, over 3,000 (16 KB)",
       text_under_pattern("^(?:\\S+\\s+){49,}\\S+$", english_words(3'000)), Outcome::valid},
      {"at most 100 lines, over 100 lines (17 KB)",
       text_under_pattern("^(?:[^\\n]*\\n){0,99}[^\\n]*$", prose_lines(100, 170)), Outcome::valid},
      {"at most 100 lines, over 101 lines",
       text_under_pattern("^(?:[^\\n]*\\n){0,99}[^\\n]*$", prose_lines(101, 170)),
       Outcome::invalid},
      {"runs of 50 words, over 107 KB of prose",
       text_under_pattern("(?:\\w+\\W+){50,}", english_prose(107'000)), Outcome::valid},
      {"1 to 300 words, over 300", text_under_pattern("^(?:\\S+\\s*){1,300}$", english_words(300)),
       Outcome::valid},
      // Limits whose copies of the group RE2's fast engine cannot start on, read by counting.
      {"at most 300 words, over 3,000 (15 KB)",
       text_under_pattern("^(?:\\S+\\s+){0,299}\\S+$", english_words(3'000)), Outcome::invalid},
      {"at most 1,001 words, over 1,000",
       text_under_pattern("^(?:\\S+\\s+){0,1000}\\S+$", english_words(1'000)), Outcome::valid},
      {"at most 1,000 words around spaces, over 500 KB of prose",
       text_under_pattern("^\\s*(?:\\S+\\s+){0,999}\\S*\\s*$", english_prose(500'000)),
       Outcome::invalid},
      {"at most 1,000 words around spaces, over 1,000",
       text_under_pattern("^\\s*(?:\\S+\\s+){0,999}\\S*\\s*$", english_words(1'000)),
       Outcome::valid},
      {"at most 5,000 words, over 5,000 (27 KB)",
       text_under_pattern("^(?:\\S+\\s+){0,4999}\\S+$", english_words(5'000)), Outcome::valid},
      {"at most 500 pieces of up to 80 characters, over 100 lines",
       text_under_pattern("^(?:[^\\n]{0,80}\\n?){1,500}$", prose_lines(100, 70)), Outcome::valid},
      // Tries from each start, priced by what each may reach in this text.
      {"no e-mail address in 20 KB of prose with one curly quote", no_email_address(20'000, true),
       Outcome::valid},
      {"no e-mail address in 100 KB of ASCII prose", no_email_address(100'000, false),
       Outcome::valid},
      {"an e-mail address in 100 KB of prose",
       text_without_pattern(
           "[\\w.+-]{1,64}@[\\w-]{1,63}\\.[\\w.]{2,63}",
           english_prose(50'000) + " ana.lima@example.org " + english_prose(50'000)),
       Outcome::invalid},
      {"no word over 40 letters in 300 KB of prose",
       text_without_pattern("\\w{41}", english_prose(300'000)), Outcome::valid},
      {"a word over 40 letters in 300 KB of prose",
       text_without_pattern("\\w{41}", english_prose(150'000) + " " + std::string(41, 'w') + " " +
                                           english_prose(150'000)),
       Outcome::invalid},
      // Counted forms of one copy.
      {"a letter, then letters and spaces",
       names_under_sequence("^[\\p{L}][\\p{L} ]{0,199}$", "Ana Lima", 50), Outcome::valid},
      {"a name's label, then letters and spaces",
       names_under_sequence("^Name: [\\p{L} ]{1,200}$", "Name: Ana Lima", 50), Outcome::valid},
      {"a group of letters and spaces",
       names_under_sequence("^(?:[\\p{L} ]{1,200})$", "Ana Lima", 50), Outcome::valid},
  };
  expect_outcomes(cases);
}

// The same at the sizes of megabytes: judged where the text holds no match's last byte, or its
// matches start where it does; 100,000 texts each read by 100 patterns are refused, as the reads
// would take longer than the answer is worth reading.
TEST(JsonSchema, LargePatternChecksArePricedBeforeTheyRun) {
  using namespace base::testing;
  const PricedCase cases[] = {
      {"a run of a, then random a and b, over 1 MB", run_then_random_ab(1'000'000),
       Outcome::invalid},
      {"... over 5 MB", run_then_random_ab(5'000'000), Outcome::invalid},
      {"3,000 texts that match beside 500,000 zeros", matching_texts(3'000, 500'000),
       Outcome::valid},
      {"a first text of 1 MB beside 4,000,000 zeros", padded_first_text(1'000'000, 4'000'000),
       Outcome::invalid},
      {"100,000 members under 100 patterns of names (2.1 MB)", keyed_members(100'000),
       Outcome::valid},
      {"100,000 texts under 100 small patterns", texts_under_many_patterns(100'000),
       Outcome::refused},
      // A long text no pattern reads buys no pattern reads; the pattern's repetition is searched
      // for as what it repeats.
      {"a counted class over 1 MB beside 8 MB of text no pattern reads",
       unread_member_beside("(?:a[ab]{140}c)+", 1'000'000, 8'000'000, false), Outcome::valid},
      {"a counted repetition over 1 MB beside 8 MB of text no pattern reads",
       unread_member_beside("(?:a.{0,140}c)+", 1'000'000, 8'000'000, false), Outcome::valid},
      {"the same beside a member name of 8 MB",
       unread_member_beside("(?:a.{0,140}c)+", 1'000'000, 8'000'000, true), Outcome::valid},
      // Refused before the first read: their least price is more than the budget.
      {"900,000 texts under 100 small patterns", texts_under_many_patterns(900'000),
       Outcome::refused},
      {"100,000 texts under 100 small patterns", texts_under_many_patterns(100'000),
       Outcome::refused},
      {"100 plain patterns over 9 MB of prose", plain_patterns_over(9'000'000), Outcome::refused},
      {"100 plain patterns over 900 KB of prose", plain_patterns_over(900'000), Outcome::valid},
      // Reads a valid answer need not make are no part of its least price: those under `not`,
      // those of a union's branch that fails early, those remembered from a read before.
      {"100,000 texts the first of 100 patterns under `not` fails",
       texts_outside_many_patterns(100'000), Outcome::valid},
      {"100,000 texts under 100 patterns in a union's branch the first text fails",
       many_patterns_in_failing_branch(100'000), Outcome::valid},
      {"1 MB of texts read by 70 patterns twice", texts_read_twice(200, 5'000), Outcome::valid},
      {"40,000 short texts checked twice by one definition of 25 patterns",
       short_texts_checked_twice(40'000), Outcome::valid},
  };
  expect_outcomes(cases);
}

// The rows an answer once met the budget at (line limits with a width, counts from 2 with a wide
// most, a long line-limited text alone and beside many short texts no pattern reads, programs of
// hundreds of thousands of instructions) are judged, valid, in work in proportion to their texts;
// unions of 100 patterns or texts and a `not` of one over 100,000 short texts pay a node's cost
// for every branch they try and are refused within the budget, their small forms judged; a branch
// that fails at its pattern's first byte pays its glance alone, and a lookup of a name each member
// it passes.
TEST(JsonSchema, EveryKindOfWorkIsChargedAtItsCost) {
  using namespace base::testing;
  struct Case {
    std::string_view label;
    base::testing::SchemaCostCase check;
    Outcome outcome;
    bool read_in_proportion = true;  // a few steps for each byte of the answer
  };
  const Case cases[] = {
      {"at most 2,000 lines of at most 80 characters, over 1,500 of 79",
       text_under_pattern("^(?:[^\\n]{0,80}\\n?){1,2000}$", prose_lines_of(1'500, 79)),
       Outcome::valid},
      {"100 bodies of at most 60 lines of 80 characters", line_limited_bodies(100, 36, 79, 60),
       Outcome::valid},
      {"2 to 100,000 runs of a, over 100,000 a",
       text_under_pattern("^(?:a+){2,100000}$", std::string(100'000, 'a')), Outcome::valid},
      {"2 to 100,000 non-empty lines, over 2,000",
       text_under_pattern("^(?:[^\\n]+\\n?){2,100000}$", prose_lines(2'000, 50)), Outcome::valid},
      {"2 to 100,000 words, over 16,000",
       text_under_pattern("^(?:\\S+\\s*){2,100000}$", english_words(16'000)), Outcome::valid},
      {"a line-limited text of 877 KB", line_limited_text_beside(10'960, 0), Outcome::valid},
      {"the same beside 250,000 short texts no pattern reads",
       line_limited_text_beside(10'960, 250'000), Outcome::valid},
      {"8 programs of a group counted 31 times over 250 bytes", text_under_large_programs(250),
       Outcome::valid},
      {"1,000 texts under a union of 100 patterns", texts_under_wide_union(1'000, false),
       Outcome::valid, false},
      {"100,000 texts under a union of 100 patterns", texts_under_wide_union(100'000, false),
       Outcome::refused},
      {"100,000 texts under a union of 100 texts", texts_under_wide_union(100'000, true),
       Outcome::valid, false},
      {"900,000 texts under a union of 100 texts", texts_under_wide_union(900'000, true),
       Outcome::refused},
      {"900,000 texts under a union of 100 patterns", texts_under_wide_union(900'000, false),
       Outcome::refused},
      {"1,000 texts under a `not` of a union of 100 patterns", texts_outside_wide_union(1'000),
       Outcome::valid, false},
      {"100,000 texts under a `not` of a union of 100 patterns", texts_outside_wide_union(100'000),
       Outcome::refused},
      // A branch its first byte settles costs its glance; a name looked up, the members it passes.
      {"100,000 texts under a union of 100 patterns they fail at their first byte",
       texts_under_union_of_other_starts(100'000), Outcome::valid, false},
      {"900,000 texts under a union of 100 patterns they fail at their first byte",
       texts_under_union_of_other_starts(900'000), Outcome::refused},
      {"20,000 objects of 32 members, all 32 required", objects_under_repeated_required(20'000, 1),
       Outcome::valid},
      {"20,000 objects of 32 members, all 32 required 10 times",
       objects_under_repeated_required(20'000, 10), Outcome::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto schema = base::compile_json_schema(c.check.schema);
    ASSERT_TRUE(schema.has_value()) << schema.error().render();
    base::SchemaCheckWork work;
    const auto violations = schema->validate(c.check.answer, nullptr, &work);
    const std::size_t bytes = base::to_compact_json(c.check.answer).size();
    EXPECT_LE(work.spent, work.budget);
    if (c.outcome == Outcome::valid) {
      EXPECT_TRUE(violations.empty()) << violations[0].message;
      if (c.read_in_proportion) {
        EXPECT_LT(work.spent, 250 * bytes + 100'000) << bytes << " bytes";
      }
    } else {
      ASSERT_EQ(violations.size(), 1u);
      EXPECT_THAT(violations[0].message, ::testing::StartsWith(std::string(kCostError)));
    }
  }
}

// A schema of `properties` applied to a large object looks its names up, once the object's walks
// have paid for an index of its names: an `allOf` of 1,000 such schemas over an object of 20,000
// members (0.3 MB) is judged in work in proportion to the two, and its violations are where its
// names are. Before, each schema walked the whole object, and the answer was refused.
TEST(JsonSchema, PropertiesOfALargeObjectAreLookedUp) {
  using namespace base::testing;
  for (const bool unevaluated : {false, true}) {
    SCOPED_TRACE(unevaluated ? "with unevaluatedProperties" : "properties alone");
    const SchemaCostCase check = object_under_property_schemas(20'000, 1'000, unevaluated);
    auto schema = base::compile_json_schema(check.schema);
    ASSERT_TRUE(schema.has_value());
    base::SchemaCheckWork work;
    EXPECT_THAT(schema->validate(check.answer, nullptr, &work), ::testing::IsEmpty());
    EXPECT_LT(work.spent, 40'000'000u);
    base::Json wrong = check.answer;
    wrong["n998"] = "x";
    wrong["n999"] = "y";
    Texts messages;
    for (const auto& violation : schema->validate(wrong)) messages.push_back(violation.render());
    EXPECT_EQ(schema->is_valid(wrong), messages.empty());
    // A schema that fails evaluates nothing, so `n998` is met again as unevaluated.
    const Texts expected = unevaluated ? Texts{"at `/n998`: expected integer, found string",
                                               "at `/n998`: expected integer, found string",
                                               "at `/n999`: expected integer, found string"}
                                       : Texts{"at `/n998`: expected integer, found string"};
    EXPECT_EQ(messages, expected);
  }
}

// A wrong answer is told where it fails, never refused for what its messages cost: a message is
// made only when it is kept (a union branch's after its first is only counted), what showing a
// value copies is paid for, and gathering that runs out of the budget keeps the violations it has.
// Before, each failing branch wrote out its message, weighing the 100 branches of the union below
// it, before its sink was asked, and these were invalid after 22 to 30 s or refused.
TEST(JsonSchema, AWrongAnswerIsToldWhereItFailsWithinTheBudget) {
  using namespace base::testing;
  const struct {
    std::string_view label;
    base::testing::SchemaCostCase check;
    std::size_t branches;
  } cases[] = {
      {"100 objects of 88 members under 30 unions of 100 labels (1.8 MB)",
       labels_under_unions(100, 88, 30), 30},
      {"100 arrays of 88 numbers under 100 unions of 100 numbers (26 KB)",
       numbers_under_unions(100, 88, 100), 100},
      {"the 1.8 MB answer, each union reached through a reference",
       labels_under_unions(100, 88, 30, true), 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto schema = base::compile_json_schema(c.check.schema);
    ASSERT_TRUE(schema.has_value()) << schema.error().render();
    EXPECT_FALSE(schema->is_valid(c.check.answer));
    base::SchemaCheckWork work;
    const auto violations = schema->validate(c.check.answer, nullptr, &work);
    ASSERT_FALSE(violations.empty());
    EXPECT_EQ(violations[0].instance_location, "/0");
    EXPECT_THAT(violations[0].message,
                ::testing::StartsWith("the value matches none of the " +
                                      std::to_string(c.branches) + " `anyOf` schemas (0: "));
    EXPECT_LE(work.spent, work.budget + work.gathering);
  }
  // A violation only counted costs its step, however long the value its message would show:
  // failing branches over long texts cost what they do over short ones.
  auto spent_over = [](std::size_t chars) {
    auto schema = base::compile_json_schema(
        json(R"({"anyOf":[{"items":{"const":"x"}},{"items":{"const":"y"}},{"type":"null"}]})"));
    base::Json texts = base::Json::array();
    for (int i = 0; i < 1'000; ++i) texts.push_back(std::string(chars, 'z'));
    base::SchemaCheckWork work;
    EXPECT_EQ(schema->validate(texts, nullptr, &work).size(), 1u);
    return work.spent;
  };
  EXPECT_LT(spent_over(10'000), spent_over(10) + 200'000);
  // A branch reached through a reference is summed up as one written in place: its target's
  // violations after the first are counted, not written out. Before, the target gathered a
  // message for each, showing values and weighing the union below, and the 1.8 MB answer above
  // was told only that it does not meet the schema, after 2.7 s.
  auto told = [](const base::testing::SchemaCostCase& check) {
    auto schema = base::compile_json_schema(check.schema);
    base::SchemaCheckWork work;
    std::vector<std::string> messages;
    for (const auto& violation : schema->validate(check.answer, nullptr, &work)) {
      messages.push_back(violation.message);
    }
    return std::pair{messages, work.spent};
  };
  const auto [in_place, in_place_spent] = told(labels_under_unions(3, 88, 10));
  const auto [referenced, referenced_spent] = told(labels_under_unions(3, 88, 10, true));
  ASSERT_EQ(in_place.size(), 3u);
  EXPECT_EQ(referenced, in_place);
  EXPECT_LT(referenced_spent, in_place_spent + in_place_spent / 4);
  // A union's summary quotes its branches only as far as a message shows: the branches past that
  // are not asked why they fail. Before, each of 10,000 branches was, for each of 1,000 texts;
  // the check spent its whole budget and reserve in 0.9 s and told 44 of the texts where they
  // fail.
  const auto [wide, wide_spent] = told(texts_under_wide_failing_union(1'000, 10'000, false));
  ASSERT_EQ(wide.size(), 100u);
  EXPECT_THAT(wide[99], ::testing::StartsWith("the value matches none of the 10000 `anyOf` "
                                              "schemas (0: \"t99zzzzzzzzzz\" is not the "
                                              "required value \"c0\"; 1: "));
  EXPECT_THAT(wide[99], ::testing::EndsWith("..."));
  EXPECT_LT(wide_spent, 20'000'000u);
}

// An `enum` or `const` looks a value up once in a set made when the schema is compiled, and an
// array or object by a canonical form and hash made once for each value of the answer: unions of
// object `const`s and `enum`s of objects over thousands of objects are judged in work in
// proportion to the answer. Before, each comparison of objects of more than 32 members built a
// table of their names, and these were refused.
TEST(JsonSchema, EnumAndConstLookAValueUpOnce) {
  using namespace base::testing;
  struct Case {
    std::string_view label;
    base::testing::SchemaCostCase check;
    Outcome outcome;
  };
  base::testing::SchemaCostCase one_named = objects_outside_enum(2'000, 1'000);
  one_named.answer[1'500] = numbered_object(40, 1'000'007);
  const Case cases[] = {
      {"2,000 objects of 40 members outside an `enum` of 1,000 such",
       objects_outside_enum(2'000, 1'000), Outcome::valid},
      {"... one of them in it", std::move(one_named), Outcome::invalid},
      {"20,000 objects under a union of 100 object `const`s and an object type (6.4 MB)",
       objects_under_const_union(20'000), Outcome::valid},
      {"1,000 texts under an `enum` of 100,000 texts", texts_under_enum(1'000, 100'000, 5),
       Outcome::valid},
      {"200,000 texts under an `enum` of 250 codes (1.2 MB)", texts_under_enum(200'000, 250, 2),
       Outcome::valid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto schema = base::compile_json_schema(c.check.schema);
    ASSERT_TRUE(schema.has_value()) << schema.error().render();
    EXPECT_EQ(schema->is_valid(c.check.answer), c.outcome == Outcome::valid);
    base::SchemaCheckWork work;
    const auto violations = schema->validate(c.check.answer, nullptr, &work);
    const std::size_t bytes = base::to_compact_json(c.check.answer).size();
    if (c.outcome == Outcome::valid) {
      EXPECT_TRUE(violations.empty()) << violations[0].message;
    } else {
      ASSERT_EQ(violations.size(), 1u);
      EXPECT_EQ(violations[0].instance_location, "/1500");
      EXPECT_EQ(violations[0].message, "the value must not match the `not` schema");
    }
    EXPECT_LT(work.spent, 250 * bytes + 100'000) << bytes << " bytes";
  }
  // Equality is JSON Schema's: numbers by value, members in any order, texts byte for byte.
  EXPECT_THAT(
      rendered(R"({"enum":[1,"a",{"x":[1.0,null],"y":true},[2]]})", R"({"y":true,"x":[1,null]})"),
      ::testing::IsEmpty());
  EXPECT_THAT(rendered(R"({"enum":[1e0,[2.0]]})", "[2]"), ::testing::IsEmpty());
  EXPECT_THAT(rendered(R"({"const":{"a":1}})", R"({"a":1,"b":2})"),
              ::testing::ElementsAre("{\"a\":1,\"b\":2} is not the required value {\"a\":1}"));
  EXPECT_THAT(rendered(R"({"enum":["a","b"]})", R"("A")"),
              ::testing::ElementsAre("\"A\" is not one of the allowed values [\"a\",\"b\"]"));
}

// A pattern whose class or property is known to start with some bytes only is tried only from
// them, and where RE2's fast engine gives up on its tries, one slower search of the whole text
// is made where that costs less: "no full names" over prose is judged. Before, every byte was a
// start, each charged the slower engine's worst case, and these were refused.
TEST(JsonSchema, NoFullNamesOverProseIsJudged) {
  using namespace base::testing;
  const PricedCase cases[] = {
      {"40 KB of lower-case prose", no_full_names(40'000, false), Outcome::valid},
      {"100 KB of lower-case prose with one curly quote", no_full_names(100'000, true),
       Outcome::valid},
      {"100 KB of prose", prose_without_full_names(100'000, false), Outcome::valid},
      {"100 KB of prose with a full name", prose_without_full_names(100'000, true),
       Outcome::invalid},
  };
  expect_outcomes(cases);
}

// A large object is compared by a canonical form whose members are put in order by their names'
// hashes, each comparison paid for, and one of a size no allowed value has is turned away
// unread. Before, an `enum` of one small object wrote down a 10 MB object of a million members
// (1.5 s), and two equal objects of 400,000 members under `uniqueItems` took 1.4 s, sorted by
// their names for a price in proportion to their members alone.
TEST(JsonSchema, LargeObjectsAreComparedForWhatTheyCost) {
  using base::testing::shuffled_object;
  auto check = [](const base::Json& schema, const base::Json& answer) {
    auto compiled = base::compile_json_schema(schema);
    EXPECT_TRUE(compiled.has_value());
    base::SchemaCheckWork work;
    std::vector<std::string> messages;
    for (const auto& violation : compiled->validate(answer, nullptr, &work)) {
      messages.push_back(violation.render());
    }
    EXPECT_EQ(compiled->is_valid(answer), messages.empty());
    return std::pair{messages, work.spent};
  };
  const base::Json big = shuffled_object(100'000, 1);
  const auto [outside, outside_spent] = check(json(R"({"enum":[{"a":1},[1,2]]})"), big);
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_THAT(outside[0], ::testing::StartsWith("{\""));
  EXPECT_LT(outside_spent, 100'000u);
  // Equal whatever the order of their members, and told apart by one value.
  base::Json changed = shuffled_object(100'000, 2);
  changed["n77"] = -1;
  const base::Json allowed = base::Json{{"enum", {shuffled_object(100'000, 2), 5}}};
  EXPECT_THAT(check(allowed, big).first, ::testing::IsEmpty());
  EXPECT_THAT(check(base::Json{{"const", shuffled_object(40, 3)}}, shuffled_object(40, 4)).first,
              ::testing::IsEmpty());
  EXPECT_EQ(check(allowed, changed).first.size(), 1u);
  // Written down three times (each item, then the first again to compare them), each sorting
  // 2^17 members in about 17 comparisons each.
  constexpr std::size_t kMembers = std::size_t{1} << 17;
  const auto [repeated, repeated_spent] =
      check(base::Json{{"uniqueItems", true}},
            base::Json::array({shuffled_object(kMembers, 5), shuffled_object(kMembers, 6)}));
  EXPECT_THAT(repeated,
              ::testing::ElementsAre("items 0 and 1 are equal, but items must be unique"));
  EXPECT_GT(repeated_spent, 3 * kMembers * (50 + 12 * 4));
  // Each member's value an object of its own, each write holds 2^18 values, those past the first
  // 65,536 at twice the price: they wait for memory. Before, all were at the price of values the
  // caches hold, and two such objects took 3.8 times the plain step's time for each unit.
  const auto [nested, nested_spent] = check(
      base::Json{{"uniqueItems", true}},
      base::Json::array({shuffled_object(kMembers, 5, true), shuffled_object(kMembers, 6, true)}));
  EXPECT_EQ(nested.size(), 1u);
  EXPECT_GT(nested_spent, 3 * (65'536 * 50 + (2 * kMembers - 65'536) * 100 + kMembers * 15 * 4));
}

// `uniqueItems` pays for each item it writes down and keeps (about 100 ns, its table's slot or
// its share of sorting the hashes of a large array included), and a union branch's glance at an
// anchored pattern for the bytes of its literal start it compares. Before, an item cost one step
// (40 ns) and a glance 8 units, whatever the literal's length.
TEST(JsonSchema, UniqueItemsAndLiteralGlancesPayForWhatTheyDo) {
  using namespace base::testing;
  auto spent = [](const SchemaCostCase& check, bool valid) {
    auto schema = base::compile_json_schema(check.schema);
    EXPECT_TRUE(schema.has_value());
    base::SchemaCheckWork work;
    EXPECT_EQ(schema->validate(check.answer, nullptr, &work).empty(), valid);
    return work.spent;
  };
  for (const std::size_t count : {1'000u, 100'000u}) {
    SCOPED_TRACE(count);
    EXPECT_GT(spent(unique_numbers(count), true), 50 * count);
  }
  base::testing::SchemaCostCase repeated = unique_numbers(100'000);
  repeated.answer.push_back(1'000'000 + 99'999);
  const auto violations = base::compile_json_schema(repeated.schema)->validate(repeated.answer);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].message, "items 99999 and 100000 are equal, but items must be unique");
  // 50 texts under 100 branches whose literal of 8 KB each glance compares whole.
  EXPECT_GT(spent(texts_under_long_prefixes(50, 8'192), true), 50 * 100 * 8'192 / 16);
}

// The first search a check makes with a program pays for the states its automaton may build
// before RE2 reports any, a state of the program's places for each byte it reads: a wide
// program's first read of 250 bytes costs that more than its read of a second such text.
TEST(JsonSchema, TheFirstSearchOfAProgramPaysForItsStates) {
  auto schema = base::compile_json_schema(json(R"({"items":{"pattern":"\\p{L}{2,30}x+"}})"));
  ASSERT_TRUE(schema.has_value()) << schema.error().render();
  std::string letters;
  while (letters.size() < 248) letters += "\u03a9";  // Ω
  const base::Json one = base::Json::array({letters + "x"});
  const base::Json two = base::Json::array({letters + "x", "a" + letters.substr(2) + "bx"});
  base::SchemaCheckWork first;
  base::SchemaCheckWork both;
  EXPECT_TRUE(schema->validate(one, nullptr, &first).empty());
  EXPECT_TRUE(schema->validate(two, nullptr, &both).empty());
  const std::size_t places = base::ecma_pattern_width("\\p{L}{2,30}x+");
  EXPECT_GE(first.spent, (both.spent - first.spent) + 200 * places * 40);
}

// Every answer may spend the same floor of work whatever its size; only a large one buys more,
// with its values and the bytes of the texts patterns read, and text no pattern reads buys
// nothing: so no answer under 10 MB may spend more than 300 million units.
TEST(JsonSchema, EveryAnswerMaySpendAFloorAndOnlyALargeOneBuysMore) {
  constexpr std::size_t kFloor = 200'000'000;
  auto budget_of = [](const base::Json& schema, const base::Json& answer) {
    auto compiled = base::compile_json_schema(schema);
    EXPECT_TRUE(compiled.has_value());
    base::SchemaCheckWork work;
    if (compiled) compiled->validate(answer, nullptr, &work);
    return work.budget;
  };
  EXPECT_EQ(budget_of(json(R"({"type":"string"})"), base::Json("x")), kFloor);
  const base::testing::SchemaCostCase beside =
      base::testing::line_limited_text_beside(100, 250'000);
  EXPECT_EQ(budget_of(beside.schema, beside.answer), kFloor);
  // The same short texts, read by a pattern, buy their bytes' work.
  EXPECT_GT(
      budget_of(json(R"({"properties":{"others":{"items":{"pattern":"^n"}}}})"), beside.answer),
      kFloor);
  // 10 MB of zeros; 10 MB of short texts and 10 MB of prose, each read by a pattern.
  const base::Json zeros(std::vector<int>(4'990'000));
  base::Json short_texts = base::Json::array();
  for (int i = 0; i < 990'000; ++i) short_texts.push_back("abcdefg");
  base::Json prose = base::testing::english_prose(9'990'000);
  const std::pair<base::Json, const base::Json*> large[] = {
      {json(R"({"type":"array"})"), &zeros},
      {json(R"({"items":{"pattern":"^a"}})"), &short_texts},
      {json(R"({"pattern":"[0-9]"})"), &prose},
  };
  for (const auto& [schema, answer] : large) {
    ASSERT_LT(base::to_compact_json(*answer).size(), 10'000'000u);
    const std::size_t budget = budget_of(schema, *answer);
    EXPECT_GT(budget, kFloor);
    EXPECT_LE(budget, 300'000'000u);
  }
}

// However a pattern's read is made (tried from each place a match may start, searched through
// windows, held against the bytes a match must start and end with, or counted when it is one
// counted character), its verdict is that of one search of the whole text by RE2 with the
// pattern as translated.
TEST(JsonSchema, PatternReadsAgreeWithOneSearchOfTheWholeText) {
  const std::string_view patterns[] = {
      "a.{0,30}c",
      "a[ab]{10}[cd]",
      "\\ba.{0,12}c\\b",
      "a.{0,12}c$",
      "^a.{0,12}c",
      "x|a.{0,12}c",
      "é.{0,12}😀",
      "[^ab].{0,10}b",
      "a.{0,12}c.*d",
      "(?:ab|ba){6}",
      "a{0,9}",
      "\\Ba.{0,12}c",
      "^[a-c]{2,12}$",
      "^(?:a|é){1,12}$",
      "[a-c]{9}",
      "-.{0,10}\\n",
      "a(?:b|\\n){0,10}c",
      "[é-😀].{0,9}a",
      // Read by counting the group's iterations.
      "^(?:[a-c]+\\s?){2,40}$",
      "(?:ab?\\n){0,33}c",
      "^é?.{0,2}(?:\\S\\s){1,32}$",
      // Counts with leading zeros, from 2 with a wide most, read one path at a time first.
      "^(?:[a-c]+\\s?){02,040}$",
      "^(?:\\S+\\s*){2,0060}$",
  };
  const std::string_view alphabet[] = {"a", "b", "c", "d", " ", "\n", "-", "é", "😀", "x"};
  std::mt19937 random(7);
  for (const std::string_view pattern : patterns) {
    SCOPED_TRACE(pattern);
    auto schema = base::compile_json_schema(base::Json{{"pattern", std::string(pattern)}});
    ASSERT_TRUE(schema.has_value()) << schema.error().render();
    const auto translated = base::translate_ecma_regex(pattern);
    ASSERT_TRUE(translated.has_value()) << translated.error();
    const re2::RE2 whole(*translated);
    ASSERT_TRUE(whole.ok()) << whole.error();
    for (int i = 0; i < 400; ++i) {
      std::string text;
      const std::size_t characters = random() % 60;
      for (std::size_t c = 0; c < characters; ++c) {
        text += alphabet[random() % std::size(alphabet)];
      }
      EXPECT_EQ(schema->is_valid(base::Json(text)), re2::RE2::PartialMatch(text, whole)) << text;
    }
  }
}

// The same over texts long enough for each way of reading to be taken: one search on the fast
// engine; the slower engine's read of the whole text where RE2 leaves the fast one on a pattern
// of unbounded matches; tries from each start, with one search first where the tries would cost
// more and RE2 leaving it, each try reaching as far as the text lets a match reach (a run of
// bytes a match may hold, characters of several bytes in it). Both verdicts are met.
TEST(JsonSchema, LongPatternReadsAgreeWithOneSearchOfTheWholeText) {
  const std::string_view patterns[] = {
      "a[ab]{12}c",    "a[ab]{12}c$",      "[ab]*a[ab]{12}c", "(?:a[ab]{12}c)+", "é[aé]{10}c",
      "\\ba[ab]{12}c", "[ab]{3}x[ab]{9}c", "a.{0,30}c",       "[a-c]{14}",       "a\\w{12}c",
  };
  std::mt19937 random(11);
  std::size_t matched = 0;
  std::size_t missed = 0;
  for (const std::string_view pattern : patterns) {
    SCOPED_TRACE(pattern);
    auto schema = base::compile_json_schema(base::Json{{"pattern", std::string(pattern)}});
    ASSERT_TRUE(schema.has_value()) << schema.error().render();
    const auto translated = base::translate_ecma_regex(pattern);
    ASSERT_TRUE(translated.has_value()) << translated.error();
    re2::RE2::Options quiet;
    quiet.set_log_errors(false);  // RE2 says so where it leaves its fast engine
    const re2::RE2 whole(*translated, quiet);
    ASSERT_TRUE(whole.ok()) << whole.error();
    for (int i = 0; i < 16; ++i) {
      // Random "a" and "b" (and "é"), with a few ends of a match and a few breaks planted.
      std::string text;
      const std::size_t characters = 20'000 + random() % 40'000;
      const unsigned wide = random() % 4;
      for (std::size_t c = 0; c < characters; ++c) {
        text += wide == 0 && random() % 3 == 0 ? "é" : (random() % 2 == 0 ? "a" : "b");
      }
      const std::size_t ends = random() % (i % 2 == 0 ? 4 : 400);
      for (std::size_t e = 0; e < ends; ++e) {
        const std::size_t at = random() % text.size();
        if (static_cast<unsigned char>(text[at]) < 0x80) {
          text[at] = "cx c"[random() % 4];
        }
      }
      const bool expected = re2::RE2::PartialMatch(text, whole);
      ++(expected ? matched : missed);
      const auto violations = schema->validate(base::Json(text));
      EXPECT_EQ(violations.empty(), expected) << (violations.empty() ? "" : violations[0].message);
    }
  }
  EXPECT_GT(matched, 30u);
  EXPECT_GT(missed, 30u);
}

// A failing union branch is summed up as it ends: its first violation and how many more it had,
// counted as they were found though none of them was kept.
TEST(JsonSchema, AFailingBranchCountsTheViolationsItDoesNotKeep) {
  const base::testing::SchemaCostCase check = base::testing::closed_branches(2, 150, 8);
  auto schema = base::compile_json_schema(check.schema);
  ASSERT_TRUE(schema.has_value());
  const auto violations = schema->validate(check.answer);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].message,
            "the value matches none of the 2 `anyOf` schemas (0: at `/0😀😀`: property `0😀😀` is "
            "not allowed (`additionalProperties` is false) (and at least 99 more); 1: at `/0😀😀`: "
            "property `0😀😀` is not allowed (`additionalProperties` is false) (and at least 99 "
            "more))");
}

// A location is cut as a message is: a hundred violations under one member name of 2 MB each
// keep its first characters, not the name.
TEST(JsonSchema, LocationsAreCutShort) {
  auto schema =
      base::compile_json_schema(json(R"({"additionalProperties":{"items":{"type":"string"}}})"));
  ASSERT_TRUE(schema.has_value());
  const std::string name(2'000'000, 'n');
  const auto violations = schema->validate(base::Json{{name, base::Json(std::vector<int>(100))}});
  ASSERT_EQ(violations.size(), 100u);
  for (const base::SchemaViolation& violation : violations) {
    EXPECT_EQ(violation.instance_location, "/" + std::string(kMessageBound - 4, 'n') + "...");
    EXPECT_EQ(violation.message, "expected string, found integer");
  }
  // A short location is whole.
  EXPECT_EQ(rendered(R"({"additionalProperties":{"items":{"type":"string"}}})", R"({"n":[1]})"),
            Texts{"at `/n/0`: expected string, found integer"});
}

// The violations gathered stop at a hundred, however many places fail at once, and a branch of
// a union that was cut short says so.
TEST(JsonSchema, ViolationsGatheredAreBounded) {
  base::Json names = base::Json::array();
  for (int i = 0; i < 150; ++i) names.push_back("p" + std::to_string(i));
  auto many = base::compile_json_schema(base::Json{{"required", names}});
  ASSERT_TRUE(many.has_value());
  const auto violations = many->validate(base::Json::object());
  ASSERT_EQ(violations.size(), 100u);
  EXPECT_EQ(violations.front().message, "the required property `p0` is missing");
  EXPECT_EQ(violations.back().message, "the required property `p99` is missing");

  auto branch = base::compile_json_schema(
      base::Json{{"anyOf", base::Json::array({{{"required", names}}, {{"type", "string"}}})}});
  ASSERT_TRUE(branch.has_value());
  EXPECT_THAT(branch->validate(base::Json::object()),
              ::testing::ElementsAre(::testing::Field(
                  &base::SchemaViolation::message,
                  "the value matches none of the 2 `anyOf` schemas (0: the required property "
                  "`p0` is missing (and at least 99 more); 1: expected string, found object)")));
}

// One input of the schema fuzz target's seed corpus: the schema and the value after it.
struct SeedInput {
  base::Json schema;
  base::Json instance;
};

SeedInput seed_input(std::string_view name) {
  const std::string text = base::testing::read_file_text(
      std::filesystem::path(TESSALOOM_SOURCE_DIR) / "fuzz/json_schema/corpus" / name);
  auto schema = base::parse_json_value_at(text, 0);
  EXPECT_TRUE(schema.has_value()) << name;
  if (!schema) return {};
  auto instance = base::parse_json_value_at(text, schema->end);
  EXPECT_TRUE(instance.has_value()) << name;
  if (!instance) return {};
  return {std::move(schema->value), std::move(instance->value)};
}

// Inputs that once broke the budget's promise or its verdict: fan-outs of `uniqueItems` and of
// `required` over thousands of places, a reference whose first evaluation meets the depth limit
// and whose second would be remembered, and `not` over a loop or a value too deep. Each gets its
// verdict, or its refusal, within the budget, and both ways of checking agree.
TEST(JsonSchema, SeedInputsThatOnceRanAwayGetTheirVerdict) {
  struct Case {
    std::string_view name;
    std::size_t violations;  // 0: valid
    std::string_view first;  // the start of the first violation's message
  };
  const Case cases[] = {
      {"costly-unique-items-fanout", 0, ""},
      {"costly-required-fanout", 100, "the required property `a` is missing"},
      {"depth-limit-met-by-one-of-two-references", 1, kDepthError},
      {"not-over-a-reference-loop", 1, kLoopError},
      {"not-over-a-value-too-deep", 1, kDepthError},
      {"not-over-a-shallow-value", 1, "the value must not match the `not` schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SeedInput input = seed_input(c.name);
    auto schema = base::compile_json_schema(input.schema);
    ASSERT_TRUE(schema.has_value()) << schema.error().render();
    const auto violations = schema->validate(input.instance);
    EXPECT_EQ(schema->is_valid(input.instance), violations.empty());
    ASSERT_EQ(violations.size(), c.violations);
    if (!violations.empty()) {
      EXPECT_THAT(violations[0].message, ::testing::StartsWith(std::string(c.first)));
    }
  }

  // The reference that met the depth limit above, over a value shallow enough: its outcome is
  // remembered and reused, and gives the same verdict both ways.
  auto shallow =
      base::compile_json_schema(seed_input("depth-limit-met-by-one-of-two-references").schema);
  ASSERT_TRUE(shallow.has_value());
  EXPECT_TRUE(shallow->is_valid(nested_arrays(20)));
  EXPECT_TRUE(shallow->validate(nested_arrays(20)).empty());
}

TEST(JsonSchema, OneCompiledSchemaServesSeveralThreads) {
  auto schema = base::compile_json_schema(json(
      R"({"type":"object","patternProperties":{"^x-":{"type":"string"}},"unevaluatedProperties":false})"));
  ASSERT_TRUE(schema.has_value());
  const base::Json good = json(R"({"x-a":"1","x-b":"2"})");
  const base::Json bad = json(R"({"x-a":1,"y":2})");
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (!schema->validate(good).empty() || schema->validate(bad).size() != 2) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Patterns whose automaton fills its cache on long texts, shared by checks on several threads:
// each check is charged for its own searches, so its verdict is the one it gets alone, never a
// refusal for what another check built.
TEST(JsonSchema, ChecksSharingAPatternAreChargedForTheirOwnSearches) {
  auto schema = base::compile_json_schema(json(
      R"({"items":{"anyOf":[{"pattern":"[ab]*a[ab]{12}c"},{"pattern":"b[ab]{10}a[ab]{3}c"}]}})"));
  ASSERT_TRUE(schema.has_value());
  std::vector<base::Json> answers;
  std::vector<bool> alone;
  for (unsigned i = 0; i < 8; ++i) {
    std::string text = base::testing::random_ab(20'000, i);
    if (i % 2 == 0) text[10'000 + i] = 'c';
    answers.push_back(base::Json::array({text, base::testing::random_ab(10'000, i + 100)}));
    const auto violations = schema->validate(answers.back());
    alone.push_back(violations.empty());
    if (!violations.empty()) {
      EXPECT_THAT(violations[0].message,
                  ::testing::Not(::testing::StartsWith(std::string(kCostError))));
    }
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < answers.size(); ++i) {
          if (schema->validate(answers[i]).empty() != alone[i]) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
