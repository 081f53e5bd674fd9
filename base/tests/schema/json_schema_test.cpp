// The validator's own contract beyond the suite: what a violation says and where, what a schema
// is refused for, references across registered documents, and evaluation that must not run away
// (reference loops, deep values, unions nested in depth, long texts, several threads).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/schema/json_schema.hpp"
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

TEST(JsonSchema, ReferenceLoopsAndDeepValuesEndInAViolation) {
  for (
      const std::string_view text :
      {R"({"$ref":"#"})",
       R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})"}) {
    SCOPED_TRACE(text);
    auto schema = base::compile_json_schema(json(text));
    ASSERT_TRUE(schema.has_value());
    const auto violations = schema->validate(json("{}"));
    ASSERT_FALSE(violations.empty());
    EXPECT_NE(violations.back().message.find("endless reference loop"), std::string::npos);
  }

  auto tree = base::compile_json_schema(json(R"({"type":"array","items":{"$ref":"#"}})"));
  ASSERT_TRUE(tree.has_value());
  base::Json shallow = base::Json::array();
  for (int i = 0; i < 100; ++i) shallow = base::Json::array({std::move(shallow)});
  EXPECT_TRUE(tree->is_valid(shallow));
  base::Json deep = base::Json::array();
  for (int i = 0; i < 5000; ++i) deep = base::Json::array({std::move(deep)});
  const auto violations = tree->validate(deep);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].message.find("nest deeper than"), std::string::npos);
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
  base::Json defs = base::Json::object();
  for (int i = 0; i < 40; ++i) {
    const base::Json next = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
    defs["d" + std::to_string(i)] = {{"anyOf", base::Json::array({next, next})},
                                     {"unevaluatedProperties", false}};
  }
  defs["d40"] = {{"type", "object"}};
  auto costly = base::compile_json_schema(base::Json{{"$defs", defs}, {"$ref", "#/$defs/d0"}});
  ASSERT_TRUE(costly.has_value());
  const base::Json empty = base::Json::object();
  EXPECT_FALSE(costly->is_valid(empty));
  const auto refused = costly->validate(empty);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].instance_location, "");
  EXPECT_THAT(refused[0].message,
              ::testing::StartsWith("the schema is too costly to apply to this answer"));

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

}  // namespace
