// The answer-schema validator: compiling a typical structured-answer schema once per run, and
// checking one answer against it per turn (valid, and invalid with every violation collected);
// a large answer with and without `uniqueItems` side by side, whose check must stay near the
// same cost; long texts under `uniqueItems` and an object with many required names, whose checks
// must grow with their size alone; and unions nested 30 levels deep, a recursive tree and a chain
// of references, whose work must not double with each level. Texts made to share one std::hash
// (as an answer may be written to) under `uniqueItems`, among an object's member names that
// `required` looks up, and in an object being read, each beside the same number of plain texts:
// both must grow with their number alone. And a long text read by a `pattern` under unions that
// multiply the work, whose check must stay bounded by the answer's size. Beside their plain
// counterparts, each bounded by the answer's size as well: names looked up that an object of long
// names lacks, a pattern with a counted repetition that RE2 cannot run on its fast engine, the
// marks of what `prefixItems` evaluated merged up through multiplied unions and a wide `allOf`,
// and a hundred violations under one member name of megabytes. Then answers whose checks must
// cost what RE2 and the union branches really spend, each beside its small form, with whether
// the budget refused it: texts under a pattern RE2 runs on its fast engine (lines of at most 1000
// characters, names of letters, links to PDF documents), a union of 100 variants told apart by
// their required names, patterns RE2 must leave its fast engine for (`a[ab]{20}c` a hundred times
// in `allOf` and in `patternProperties`, `a.{0,300}c` over many texts), a thousand failing branches
// against long names, and a `multipleOf` on a number's text. Last, the pattern checks whose price
// was once wrong both ways, each in a fresh process with its peak memory and beside the time an
// established validator took for it, and the driver's whole turn over the largest answers. And
// what each keyword's work costs for each unit it is charged, beside the plain step's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs/fd_io.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/schema/json_schema.hpp"
#include "base/testing/colliding_texts.hpp"
#include "base/testing/long_names.hpp"
#include "base/testing/schema_cost_cases.hpp"

namespace {

constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["verdict", "score", "findings"],
  "additionalProperties": false,
  "properties": {
    "verdict": {"enum": ["pass", "fail", "unsure"]},
    "score": {"type": "number", "minimum": 0, "maximum": 10},
    "summary": {"type": "string", "maxLength": 2000},
    "findings": {
      "type": "array",
      "maxItems": 50,
      "items": {"$ref": "#/$defs/finding"}
    }
  },
  "$defs": {
    "finding": {
      "type": "object",
      "required": ["file", "line", "severity"],
      "properties": {
        "file": {"type": "string", "pattern": "^[\\w./-]+\\.(cpp|hpp|md)$"},
        "line": {"type": "integer", "minimum": 1},
        "severity": {"enum": ["low", "medium", "high"]},
        "note": {"type": "string"}
      },
      "unevaluatedProperties": false
    }
  }
})";

base::Json answer(bool valid, int findings) {
  base::Json list = base::Json::array();
  for (int i = 0; i < findings; ++i) {
    list.push_back({{"file", valid ? "src/run/turn.cpp" : "src/run/turn.txt"},
                    {"line", valid ? 10 + i : -1},
                    {"severity", "medium"},
                    {"note", "a note of a few words about the finding"}});
  }
  return {{"verdict", valid ? "pass" : "maybe"},
          {"score", 7.5},
          {"summary", "a short summary"},
          {"findings", list}};
}

base::JsonSchema compiled() {
  return *base::compile_json_schema(*base::parse_json(kSchema));
}

void BM_CompileAnswerSchema(benchmark::State& state) {
  const base::Json schema = *base::parse_json(kSchema);
  for (auto _ : state) benchmark::DoNotOptimize(base::compile_json_schema(schema));
}
BENCHMARK(BM_CompileAnswerSchema);

void BM_ValidateValidAnswer(benchmark::State& state) {
  const base::JsonSchema schema = compiled();
  const base::Json value = answer(true, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateValidAnswer)->Arg(1)->Arg(20);

void BM_ValidateInvalidAnswer(benchmark::State& state) {
  const base::JsonSchema schema = compiled();
  const base::Json value = answer(false, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateInvalidAnswer)->Arg(1)->Arg(20);

// An answer of 20,000 findings, all different, against the answer schema whose list of findings
// has no length limit and, for the second argument, must hold no finding twice.
void BM_ValidateLargeAnswer(benchmark::State& state) {
  base::Json schema_json = *base::parse_json(kSchema);
  schema_json["properties"]["findings"].erase("maxItems");
  if (state.range(0) != 0) schema_json["properties"]["findings"]["uniqueItems"] = true;
  const base::JsonSchema schema = *base::compile_json_schema(schema_json);
  const base::Json value = answer(true, 20'000);
  if (!schema.is_valid(value)) state.SkipWithError("the answer does not meet the schema");
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateLargeAnswer)
    ->ArgName("unique_items")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// Two texts of 3.3 MB, or 500 of 20 KB, all different, in an array whose items must be unique:
// each text is read once, so the check must take time in proportion to the bytes and never be
// refused for their size.
void BM_ValidateUniqueLongTexts(benchmark::State& state) {
  const base::JsonSchema schema =
      *base::compile_json_schema(*base::parse_json(R"({"type":"array","uniqueItems":true})"));
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto bytes = static_cast<std::size_t>(state.range(1));
  base::Json value = base::Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    std::string text(bytes, 'x');
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    value.push_back(std::move(text));
  }
  if (!schema.is_valid(value)) state.SkipWithError("the texts are refused");
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateUniqueLongTexts)
    ->ArgNames({"texts", "bytes"})
    ->Args({2, 3'300'000})
    ->Args({500, 20'000})
    ->Unit(benchmark::kMillisecond);

// An object of 50,000 members against 50,000 required names (the second argument: the same names
// required by `dependentRequired` when the first member is present).
void BM_ValidateManyRequiredNames(benchmark::State& state) {
  constexpr int kNames = 50'000;
  std::string names = "[";
  std::string members = "{";
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "\"member" + std::to_string(i) + "\"";
    names += (i > 0 ? "," : "") + name;
    members += (i > 0 ? "," : "") + name + ":" + std::to_string(i);
  }
  names += "]";
  members += "}";
  const std::string schema_text = state.range(0) == 0
                                      ? R"({"required":)" + names + "}"
                                      : R"({"dependentRequired":{"member0":)" + names + "}}";
  const base::JsonSchema schema = *base::compile_json_schema(*base::parse_json(schema_text));
  const base::Json value = *base::parse_json(members);
  if (!schema.is_valid(value)) state.SkipWithError("the object is refused");
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateManyRequiredNames)
    ->ArgName("dependent")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// A tree of two node shapes, `depth` levels above a leaf of neither shape (or of the second).
base::Json tree(int depth, bool valid) {
  base::Json value = valid ? base::Json{{"name", "leaf"}} : base::Json::object();
  for (int i = 0; i < depth; ++i) {
    value = base::Json{{"kind", "k"}, {"children", base::Json::array({std::move(value)})}};
  }
  return value;
}

void BM_ValidateDeepTree(benchmark::State& state) {
  const base::JsonSchema schema = *base::compile_json_schema(*base::parse_json(
      R"({"$defs":{"node":{"oneOf":[)"
      R"({"type":"object","required":["kind"],"properties":{"children":{"type":"array","items":{"$ref":"#/$defs/node"}}}},)"
      R"({"type":"object","required":["name"],"properties":{"children":{"type":"array","items":{"$ref":"#/$defs/node"}}}}]}},)"
      R"("$ref":"#/$defs/node"})"));
  const base::Json value = tree(30, state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateDeepTree)->Arg(0)->Arg(1);

void BM_ValidateReferenceChain(benchmark::State& state) {
  base::Json defs = base::Json::object();
  for (int i = 0; i < 30; ++i) {
    const base::Json next = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
    defs["d" + std::to_string(i)] = {{"anyOf", base::Json::array({next, next})}};
  }
  defs["d30"] = {{"type", "string"}};
  const base::JsonSchema schema =
      *base::compile_json_schema(base::Json{{"$defs", defs}, {"$ref", "#/$defs/d0"}});
  const base::Json value = state.range(0) != 0 ? base::Json("text") : base::Json(1);
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateReferenceChain)->Arg(0)->Arg(1);

// `count` distinct texts of `size` bytes: made to share one std::hash when `colliding` (after
// `prefix`, which is how an index may see them), else plain numbered ones.
std::vector<std::string> texts(std::size_t count, std::size_t size, bool colliding,
                               std::string_view prefix = {}) {
  if (colliding) return base::testing::std_hash_colliding_texts(count, size, prefix);
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = std::to_string(i);
    text.insert(0, size - text.size(), '0');
    plain.push_back(std::move(text));
  }
  return plain;
}

// Short texts under `uniqueItems`, made to share the hash of the form each item is written down
// in ("s20:" and the text), or plain. Both must be accepted, in time that grows with their number.
void BM_ValidateUniqueCollidingTexts(benchmark::State& state) {
  const base::JsonSchema schema =
      *base::compile_json_schema(*base::parse_json(R"({"type":"array","uniqueItems":true})"));
  const std::vector<std::string> items =
      texts(static_cast<std::size_t>(state.range(0)), 20, state.range(1) != 0, "s20:");
  if (items.empty()) return state.SkipWithError("std::hash is not the one the texts are made for");
  base::Json value = base::Json::array();
  for (const std::string& item : items) value.push_back(item);
  if (!schema.is_valid(value)) state.SkipWithError("the texts are refused");
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateUniqueCollidingTexts)
    ->ArgNames({"texts", "colliding"})
    ->Args({1'000, 0})
    ->Args({1'000, 1})
    ->Args({20'000, 0})
    ->Args({20'000, 1})
    ->Unit(benchmark::kMillisecond);

// An object whose member names are made to share one std::hash, or plain ones.
base::Json object_of(const std::vector<std::string>& names) {
  base::Json object = base::Json::object();
  // Appended to the storage directly: the object's own insert would search every earlier name.
  auto& members =
      static_cast<base::Json::object_t::Container&>(object.get_ref<base::Json::object_t&>());
  for (std::size_t i = 0; i < names.size(); ++i) members.emplace_back(names[i], i);
  return object;
}

// The member names a bench's arguments ask for: how many, and whether made to collide.
std::vector<std::string> names_asked(benchmark::State& state) {
  std::vector<std::string> names =
      texts(static_cast<std::size_t>(state.range(0)), 16, state.range(1) != 0);
  if (names.empty()) state.SkipWithError("std::hash is not the one the names are made for");
  return names;
}

// 20,000 and 100,000 names, plain and made to collide.
void many_names(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"names", "colliding"});
  for (const int names : {20'000, 100'000}) {
    for (const int colliding : {0, 1}) bench->Args({names, colliding});
  }
  bench->Unit(benchmark::kMillisecond);
}

// `{"required":["zz"]}` on an object of many members, which indexes the member names.
void BM_ValidateRequiredAmongCollidingNames(benchmark::State& state) {
  const base::JsonSchema schema =
      *base::compile_json_schema(*base::parse_json(R"({"required":["zz"]})"));
  const base::Json value = object_of(names_asked(state));
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateRequiredAmongCollidingNames)->Apply(many_names);

// Reading the text of such an object: the reader indexes the names to find a repeated one.
void BM_ReadObjectOfCollidingNames(benchmark::State& state) {
  const std::vector<std::string> names = names_asked(state);
  std::string text = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text.push_back(',');
    base::append_json_string(text, names[i]);
    text.append(":").append(std::to_string(i));
  }
  text.push_back('}');
  for (auto _ : state) benchmark::DoNotOptimize(base::parse_json(text));
}
BENCHMARK(BM_ReadObjectOfCollidingNames)->Apply(many_names);

// Unions nested 30 levels deep under `unevaluatedProperties` (or `unevaluatedItems`), whose
// annotations keep each branch from being remembered, over `leaf`: the work multiplies until the
// budget ends it.
base::JsonSchema multiplied(const base::Json& leaf,
                            std::string_view unevaluated = "unevaluatedProperties") {
  base::Json defs = base::Json::object();
  for (int i = 0; i < 30; ++i) {
    const base::Json next = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
    defs["d" + std::to_string(i)] = {{"anyOf", base::Json::array({next, next})}};
  }
  defs["d30"] = leaf;
  return *base::compile_json_schema(
      base::Json{{"$defs", defs}, {"$ref", "#/$defs/d0"}, {unevaluated, false}});
}

// A text of `text_bytes` read by a `pattern` at the leaf of the multiplied unions: each step that
// reads the text must pay for it, so the check stays bounded by the answer's size.
void BM_ValidatePatternUnderMultipliedWork(benchmark::State& state) {
  const base::JsonSchema schema =
      multiplied(*base::parse_json(R"({"properties":{"t":{"pattern":"^a*b$"}}})"));
  const base::Json value = {{"t", std::string(static_cast<std::size_t>(state.range(0)), 'a')}};
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidatePatternUnderMultipliedWork)
    ->ArgName("text_bytes")
    ->Arg(100)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// An object of `members` walked by `properties` at the leaf of the multiplied unions: each walk
// must pay for the members it passes over.
void BM_ValidateMemberWalkUnderMultipliedWork(benchmark::State& state) {
  const base::JsonSchema schema =
      multiplied(*base::parse_json(R"({"properties":{"t":{"type":"string"}}})"));
  base::Json value = base::Json::object();
  for (int i = 0; i < state.range(0); ++i) value["m" + std::to_string(i)] = i;
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateMemberWalkUnderMultipliedWork)
    ->ArgName("members")
    ->Arg(10)
    ->Arg(2'000)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond);

// 20,000 names looked up that an object of 40 short or long names lacks: each lookup must cost
// the same whatever the length of the names beside it.
void BM_ValidateAbsentNamesAmongLongNames(benchmark::State& state) {
  const base::JsonSchema schema =
      *base::compile_json_schema(base::testing::absent_dependencies(20'000));
  const base::Json value =
      base::testing::object_of_long_names(static_cast<std::size_t>(state.range(0)));
  if (!schema.is_valid(value)) state.SkipWithError("the object is refused");
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateAbsentNamesAmongLongNames)
    ->ArgName("name_bytes")
    ->Arg(16)
    ->Arg(5'600)
    ->Unit(benchmark::kMillisecond);

// The same lookups, 200 of them at the leaf of the multiplied unions, over an object of 40 names
// of 16 bytes or of 1 MB of names in all: each lookup must pay for itself.
void BM_ValidateAbsentNamesUnderMultipliedWork(benchmark::State& state) {
  const base::JsonSchema schema = multiplied(base::testing::absent_dependencies(200));
  const base::Json value =
      base::testing::object_of_long_names(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateAbsentNamesUnderMultipliedWork)
    ->ArgName("name_bytes")
    ->Arg(16)
    ->Arg(25'000)
    ->Unit(benchmark::kMillisecond);

// A text of `text_bytes` random "a" and "b" read once by a plain pattern, or by one with a counted
// repetition that makes RE2 leave its fast engine: the second must be refused for its cost before
// it runs, not run for seconds.
void BM_ValidateCountedRepetitionPattern(benchmark::State& state) {
  const base::JsonSchema schema = *base::compile_json_schema(
      base::Json{{"pattern", state.range(1) != 0 ? "a.{0,300}c" : "^[ab]+$"}});
  std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  std::mt19937 random(1);
  for (char& c : text) c = (random() & 1) != 0 ? 'a' : 'b';
  const base::Json value = text;
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateCountedRepetitionPattern)
    ->ArgNames({"text_bytes", "counted"})
    ->Args({1'000'000, 0})
    ->Args({10'000, 1})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond);

// An array of `items` zeros, whose first item `prefixItems` evaluates at the leaf of the
// multiplied unions: the marks merged up through them must cost no more than the array's size.
void BM_ValidatePrefixItemsUnderMultipliedWork(benchmark::State& state) {
  const base::JsonSchema schema =
      multiplied(base::Json{{"prefixItems", base::Json::array({true})}}, "unevaluatedItems");
  const base::Json value = base::Json(std::vector<int>(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidatePrefixItemsUnderMultipliedWork)
    ->ArgName("items")
    ->Arg(10)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond);

// An `allOf` of `leaves` schemas that each evaluate the first item, under `unevaluatedItems`, over
// a million zeros: each leaf's marks must cost what they hold, not the array's length.
void BM_ValidateWideAllOfOfPrefixItems(benchmark::State& state) {
  base::Json leaves = base::Json::array();
  for (int i = 0; i < state.range(0); ++i) {
    leaves.push_back({{"prefixItems", base::Json::array({true})}});
  }
  const base::JsonSchema schema =
      *base::compile_json_schema(base::Json{{"allOf", leaves}, {"unevaluatedItems", false}});
  const base::Json value = base::Json(std::vector<int>(1'000'000));
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateWideAllOfOfPrefixItems)
    ->ArgName("leaves")
    ->Arg(1)
    ->Arg(1'000)
    ->Unit(benchmark::kMillisecond);

// One member whose name is `name_bytes` long, holding 100 numbers where texts are wanted: each of
// the 100 violations must keep a location cut short, not the whole name.
void BM_ValidateViolationsUnderALongName(benchmark::State& state) {
  const base::JsonSchema schema = *base::compile_json_schema(
      *base::parse_json(R"({"additionalProperties":{"items":{"type":"string"}}})"));
  const base::Json value = {{std::string(static_cast<std::size_t>(state.range(0)), 'n'),
                             base::Json(std::vector<int>(100))}};
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateViolationsUnderALongName)
    ->ArgName("name_bytes")
    ->Arg(16)
    ->Arg(2'000'000)
    ->Unit(benchmark::kMillisecond);

// Validates `c.answer` against `c.schema` (its numbers' texts kept when `numbers` is given),
// counting whether the budget refused it and whether it was valid.
void validate_case(benchmark::State& state, const base::testing::SchemaCostCase& c,
                   const base::JsonNumberTexts* numbers = nullptr) {
  const base::JsonSchema schema = *base::compile_json_schema(c.schema);
  std::vector<base::SchemaViolation> violations;
  for (auto _ : state) {
    violations = schema.validate(c.answer, numbers);
    benchmark::DoNotOptimize(violations);
  }
  state.counters["valid"] = violations.empty() ? 1 : 0;
  state.counters["refused"] =
      !violations.empty() && violations[0].message.starts_with("the schema is too costly") ? 1 : 0;
}

// `texts` comments of `bytes` under `^.{0,1000}$`.
void BM_ValidateCommentsUnderALinePattern(benchmark::State& state) {
  validate_case(state, base::testing::texts_under_pattern(
                           "^.{0,1000}$", static_cast<std::size_t>(state.range(0)),
                           static_cast<std::size_t>(state.range(1))));
}
BENCHMARK(BM_ValidateCommentsUnderALinePattern)
    ->ArgNames({"texts", "bytes"})
    ->Args({7, 800})
    ->Args({1'000, 800})
    ->Unit(benchmark::kMillisecond);

// `objects` objects with a note of 560 bytes under `^.{0,1000}$`: 4.9 MB at 8,000.
void BM_ValidateNotesUnderALinePattern(benchmark::State& state) {
  validate_case(state, base::testing::notes(static_cast<std::size_t>(state.range(0)), 560));
}
BENCHMARK(BM_ValidateNotesUnderALinePattern)
    ->ArgName("objects")
    ->Arg(10)
    ->Arg(8'000)
    ->Unit(benchmark::kMillisecond);

// `objects` names under a pattern of letters whose program is too large for RE2's fast engine.
void BM_ValidatePersonNames(benchmark::State& state) {
  validate_case(state, base::testing::person_names(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ValidatePersonNames)
    ->ArgName("objects")
    ->Arg(50)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond);

// Prose of `bytes` with links to PDF documents, under a pattern that finds one.
void BM_ValidatePdfLinks(benchmark::State& state) {
  validate_case(state, base::testing::pdf_links(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ValidatePdfLinks)
    ->ArgName("bytes")
    ->Arg(1'000)
    ->Arg(20'000)
    ->Arg(2'000'000)
    ->Unit(benchmark::kMillisecond);

// `objects` items under a union of 100 variants reached through `$ref`.
void BM_ValidateVariantsUnion(benchmark::State& state) {
  validate_case(state, base::testing::variants_union(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ValidateVariantsUnion)
    ->ArgName("objects")
    ->Arg(10)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond);

// A text of `bytes` random "a" and "b" under an `allOf` of 100 patterns like `a[ab]{20}c`.
void BM_ValidateCountedPatternsAllOf(benchmark::State& state) {
  validate_case(state,
                base::testing::counted_patterns_all_of(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ValidateCountedPatternsAllOf)
    ->ArgName("bytes")
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// Names of 90 random "a" and "b", `bytes` of them in all, under `patternProperties` of the same
// 100 patterns.
void BM_ValidateCountedPatternProperties(benchmark::State& state) {
  validate_case(
      state, base::testing::counted_pattern_properties(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ValidateCountedPatternProperties)
    ->ArgName("bytes")
    ->Arg(900)
    ->Arg(900'000)
    ->Unit(benchmark::kMillisecond);

// `texts` texts of `bytes` random "a" and "b" under `a.{0,300}c`.
void BM_ValidateCountedRepetitionOverManyTexts(benchmark::State& state) {
  validate_case(state,
                base::testing::counted_repetition_texts(static_cast<std::size_t>(state.range(0)),
                                                        static_cast<std::size_t>(state.range(1))));
}
BENCHMARK(BM_ValidateCountedRepetitionOverManyTexts)
    ->ArgNames({"texts", "bytes"})
    ->Args({90, 100})
    ->Args({90, 100'000})
    ->Unit(benchmark::kMillisecond);

// `branches` branches `{"additionalProperties":false}` against 100 names of `name_bytes` of emoji:
// 9.5 MB at 95,000.
void BM_ValidateClosedBranchesAgainstLongNames(benchmark::State& state) {
  validate_case(state, base::testing::closed_branches(static_cast<std::size_t>(state.range(0)), 100,
                                                      static_cast<std::size_t>(state.range(1))));
}
BENCHMARK(BM_ValidateClosedBranchesAgainstLongNames)
    ->ArgNames({"branches", "name_bytes"})
    ->Args({10, 100})
    ->Args({1'000, 95'000})
    ->Unit(benchmark::kMillisecond);

// A number of 30 digits under `multipleOf` of 2^32, decided on its text.
void BM_ValidateMultipleOfOnText(benchmark::State& state) {
  base::JsonNumberTexts numbers;
  auto answer = base::parse_json("123456789012345678901234567890",
                                 base::JsonReadOptions{.number_texts = &numbers});
  validate_case(state, {*base::parse_json(R"({"multipleOf":4294967296})"), std::move(*answer)},
                &numbers);
}
BENCHMARK(BM_ValidateMultipleOfOnText)->Unit(benchmark::kMicrosecond);

// What each kind of work costs for each unit it is charged, in ns per unit: every keyword (and a
// valid answer's and an invalid one's checks alike) beside the plain step of applying a node to
// an item, on answers large enough that the check takes milliseconds. A row far above the plain
// step's is work charged below its time.
struct KeywordCase {
  std::string_view name;
  std::function<base::testing::SchemaCostCase()> build;
  // Instead, the schema's and the answer's texts, each read keeping its numbers' texts.
  std::function<std::pair<std::string, std::string>()> texts = nullptr;
};

// `count` numbers of `digits` significant digits, written in full as a JSON array, the same for
// the same `seed`: numbers whose texts the reader keeps.
std::string long_numbers(std::size_t count, std::size_t digits, unsigned seed) {
  std::mt19937 random(seed);
  std::string out = "[";
  for (std::size_t n = 0; n < count; ++n) {
    if (n > 0) out.push_back(',');
    out.push_back('1');
    for (std::size_t d = 1; d < digits; ++d) {
      if (d == 100) out.push_back('.');
      out.push_back(static_cast<char>('0' + random() % 10));
    }
  }
  out.push_back(']');
  return out;
}

base::Json many(std::size_t count, const std::function<base::Json(std::size_t)>& item) {
  base::Json items = base::Json::array();
  for (std::size_t i = 0; i < count; ++i) items.push_back(item(i));
  return items;
}

base::testing::SchemaCostCase keyword_case(std::string_view schema, base::Json answer) {
  return {*base::parse_json(schema), std::move(answer)};
}

const std::vector<KeywordCase>& keyword_cases() {
  using base::Json;
  static const std::vector<KeywordCase> cases = {
      {"plain_step_type",
       [] {
         return keyword_case(R"({"items":{"type":"integer"}})", Json(std::vector<int>(200'000)));
       }},
      {"enum_texts", [] { return base::testing::texts_under_enum(200'000, 250, 2); }},
      {"enum_numbers",
       [] {
         return keyword_case(R"({"items":{"enum":[1,2,3,4,5,6,7,8,9,0]}})",
                             Json(std::vector<int>(200'000)));
       }},
      {"enum_objects", [] { return base::testing::objects_outside_enum(2'000, 1'000); }},
      {"const_text",
       [] {
         return keyword_case(R"({"items":{"const":"abcdefghijklmnopqrstuvwxyz"}})",
                             Json(std::vector<std::string>(200'000, "abcdefghijklmnopqrstuvwxyz")));
       }},
      {"const_union_objects", [] { return base::testing::objects_under_const_union(5'000); }},
      {"min_length",
       [] {
         return keyword_case(R"({"items":{"minLength":1}})",
                             Json(std::vector<std::string>(2'000, std::string(1'000, 'x'))));
       }},
      {"pattern_fast",
       [] {
         return keyword_case(
             R"({"items":{"pattern":"^[a-z ]*$"}})",
             Json(std::vector<std::string>(200, base::testing::english_prose(10'000))));
       }},
      {"pattern_counted",
       [] {
         return base::testing::text_under_pattern("^(?:\\S+\\s+){0,4999}\\S+$",
                                                  base::testing::english_words(5'000));
       }},
      {"pattern_from_starts", [] { return base::testing::no_email_address(100'000, false); }},
      {"pattern_class_tries",
       [] { return base::testing::prose_without_full_names(100'000, false); }},
      {"properties_walk",
       [] {
         return keyword_case(
             R"({"items":{"properties":{"zz":true}}})",
             many(2'000, [](std::size_t i) { return base::testing::numbered_object(40, i); }));
       }},
      {"required_small",
       [] {
         return keyword_case(
             R"({"items":{"required":["n0","n20","n39"]}})",
             many(5'000, [](std::size_t i) { return base::testing::numbered_object(40, i); }));
       }},
      {"required_indexed",
       [] { return base::testing::objects_under_repeated_required(20'000, 10); }},
      {"additional_properties_false",
       [] {
         return keyword_case(
             R"({"items":{"additionalProperties":{"type":"integer"}}})",
             many(2'000, [](std::size_t i) { return base::testing::numbered_object(40, i); }));
       }},
      {"pattern_properties",
       [] {
         return keyword_case(
             R"({"items":{"patternProperties":{"^n[0-9]+$":{"type":"integer"}}}})",
             many(2'000, [](std::size_t i) { return base::testing::numbered_object(40, i); }));
       }},
      {"property_names",
       [] {
         return keyword_case(
             R"({"items":{"propertyNames":{"maxLength":10}}})",
             many(2'000, [](std::size_t i) { return base::testing::numbered_object(40, i); }));
       }},
      {"properties_looked_up",
       [] { return base::testing::object_under_property_schemas(20'000, 1'000, true); }},
      {"dependent_required",
       [] {
         std::string names;
         for (int m = 39; m > 0; --m)
           names += (names.empty() ? "\"n" : ",\"n") + std::to_string(m) + "\"";
         return keyword_case(
             R"({"items":{"dependentRequired":{"n0":[)" + names + "]}}}",
             many(5'000, [](std::size_t i) { return base::testing::numbered_object(40, i); }));
       }},
      {"unique_numbers", [] { return base::testing::unique_numbers(200'000); }},
      {"unique_numbers_1_2m", [] { return base::testing::unique_numbers(1'200'000); }},
      {"unique_objects",
       [] {
         return keyword_case(R"({"uniqueItems":true})", many(20'000, [](std::size_t i) {
                               return base::testing::numbered_object(10, i);
                             }));
       }},
      {"unique_large_objects",
       [] {
         return keyword_case(R"({"uniqueItems":true})",
                             base::Json::array({base::testing::shuffled_object(400'000, 1),
                                                base::testing::shuffled_object(400'000, 2)}));
       }},
      {"unique_nested_objects",
       [] {
         return keyword_case(R"({"uniqueItems":true})",
                             base::Json::array({base::testing::shuffled_object(25'000, 1, true),
                                                base::testing::shuffled_object(25'000, 2, true)}));
       }},
      {"unique_large_nested_objects",
       [] {
         return keyword_case(R"({"uniqueItems":true})",
                             base::Json::array({base::testing::shuffled_object(200'000, 1, true),
                                                base::testing::shuffled_object(200'000, 2, true)}));
       }},
      {"enum_large_object",
       [] {
         base::Json allowed = base::Json::array({base::testing::shuffled_object(400'000, 2), 5});
         return base::testing::SchemaCostCase{base::Json{{"enum", std::move(allowed)}},
                                              base::testing::shuffled_object(400'000, 1)};
       }},
      {"contains",
       [] {
         return keyword_case(R"({"contains":{"const":-1},"minContains":0})",
                             Json(std::vector<int>(200'000)));
       }},
      {"unevaluated_items",
       [] {
         return keyword_case(R"({"prefixItems":[true],"unevaluatedItems":{"type":"integer"}})",
                             Json(std::vector<int>(200'000)));
       }},
      {"unevaluated_properties",
       [] {
         return keyword_case(
             R"({"items":{"properties":{"n0":true},"unevaluatedProperties":{"type":"integer"}}})",
             many(2'000, [](std::size_t i) { return base::testing::numbered_object(40, i); }));
       }},
      {"multiple_of",
       [] {
         return keyword_case(R"({"items":{"multipleOf":0.5}})", Json(std::vector<int>(200'000, 7)));
       }},
      {"minimum",
       [] {
         return keyword_case(R"({"items":{"minimum":0,"maximum":10}})",
                             Json(std::vector<int>(200'000, 7)));
       }},
      {"any_of_glances", [] { return base::testing::texts_under_union_of_other_starts(100'000); }},
      {"any_of_consts", [] { return base::testing::texts_under_wide_union(100'000, true); }},
      {"one_of",
       [] {
         return keyword_case(R"({"items":{"oneOf":[{"type":"string"},{"type":"integer"}]}})",
                             Json(std::vector<int>(200'000)));
       }},
      {"not",
       [] {
         return keyword_case(R"({"items":{"not":{"type":"string"}}})",
                             Json(std::vector<int>(200'000)));
       }},
      {"if_then",
       [] {
         return keyword_case(R"({"items":{"if":{"type":"integer"},"then":{"minimum":0}}})",
                             Json(std::vector<int>(200'000)));
       }},
      {"ref_remembered", [] { return base::testing::variants_union(1'000); }},
      {"messages_of_failing_unions",
       [] { return base::testing::labels_under_unions(100, 88, 30); }},
      {"messages_of_wide_union",
       [] { return base::testing::texts_under_wide_failing_union(100, 100, false); }},
      {"messages_of_wide_one_of_patterns",
       [] { return base::testing::texts_under_wide_failing_union(100, 100, true); }},
      {"enum_long_numbers", nullptr,
       [] {
         // 12,000 numbers, each one of the 1,000 allowed.
         const std::string allowed = long_numbers(1'000, 800, 1);
         std::string answer = "[";
         for (int copy = 0; copy < 12; ++copy) {
           answer.append(copy == 0 ? "" : ",").append(allowed, 1, allowed.size() - 2);
         }
         answer.push_back(']');
         return std::pair{R"({"items":{"enum":)" + allowed + "}}", answer};
       }},
      {"unique_long_numbers", nullptr,
       [] {
         return std::pair{std::string(R"({"uniqueItems":true})"), long_numbers(12'000, 800, 2)};
       }},
      {"messages_of_long_values",
       [] {
         return keyword_case(R"({"items":{"enum":["a"]}})",
                             Json(std::vector<std::string>(100, std::string(100'000, 'x'))));
       }},
  };
  return cases;
}

void BM_KeywordUnitCost(benchmark::State& state, const KeywordCase& c) {
  base::testing::SchemaCostCase built;
  base::JsonNumberTexts schema_numbers;
  base::JsonNumberTexts answer_numbers;
  if (c.texts) {
    const auto [schema_text, answer_text] = c.texts();
    built.schema =
        *base::parse_json(schema_text, base::JsonReadOptions{.number_texts = &schema_numbers});
    built.answer =
        *base::parse_json(answer_text, base::JsonReadOptions{.number_texts = &answer_numbers});
  } else {
    built = c.build();
  }
  const base::JsonSchema schema = *base::compile_json_schema(
      built.schema, base::SchemaCompileOptions{.number_texts = &schema_numbers});
  base::SchemaCheckWork work;
  std::vector<base::SchemaViolation> violations;
  for (auto _ : state) {
    violations = schema.validate(built.answer, &answer_numbers, &work);
    benchmark::DoNotOptimize(violations);
  }
  state.counters["units"] = static_cast<double>(work.spent);
  state.counters["ns_per_unit"] = benchmark::Counter(
      static_cast<double>(work.spent) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["valid"] = violations.empty() ? 1 : 0;
  state.counters["refused"] =
      !violations.empty() && violations[0].message.starts_with("the schema is too costly") ? 1 : 0;
}

// Checks whose price the budget once got wrong both ways, each at its size and in its
// small form, each in a fresh process of its own (this program again, with `--priced-case`): the
// time of one check (the least of a few), its CPU time, the process's resident high-water mark
// and how much of it the check itself added, whether it was valid and whether the budget refused
// it, and beside them `reference_s`, the seconds an established validator took for the same
// check where it was timed (-1 where it was not).
struct PricedCase {
  std::string_view name;
  std::function<base::testing::SchemaCostCase()> build;
  double reference_seconds = -1;
  // The schema is compiled inside the timed check, as a run that checks one answer does.
  bool compile_in_check = false;
};

const std::vector<PricedCase>& priced_cases() {
  using namespace base::testing;
  using base::Json;
  static const std::vector<PricedCase> cases = {
      {"counted_repetition_ab_1KB",
       [] { return text_under_pattern("a.{0,300}c", random_ab(1'000)); }},
      {"counted_repetition_ab_2KB",
       [] { return text_under_pattern("a.{0,300}c", random_ab(2'000)); }, 0.0},
      {"counted_repetition_ab_4KB",
       [] { return text_under_pattern("a.{0,300}c", random_ab(4'000)); }},
      {"counted_repetition_ab_10KB",
       [] { return text_under_pattern("a.{0,300}c", random_ab(10'000)); }},
      {"counted_repetition_prose_10KB",
       [] { return text_under_pattern("a.{0,300}c", english_prose(10'000)); }},
      {"counted_class_ab_10KB", [] { return text_under_pattern("a[ab]{20}c", random_ab(10'000)); }},
      {"counted_class_ab_20KB", [] { return text_under_pattern("a[ab]{20}c", random_ab(20'000)); }},
      {"prose_questions_10", [] { return prose_questions(10, 300); }},
      {"prose_questions_300", [] { return prose_questions(300, 300); }, 0.0},
      {"prose_year_1KB",
       [] { return text_under_pattern("[A-Z].{0,100}[0-9]{4}", english_prose(1'000)); }},
      {"prose_year_3KB",
       [] { return text_under_pattern("[A-Z].{0,100}[0-9]{4}", english_prose(3'000)); }},
      {"prose_year_8KB",
       [] { return text_under_pattern("[A-Z].{0,100}[0-9]{4}", english_prose(8'000)); }},
      {"distinct_patterns_1KB", [] { return distinct_counted_patterns(1'000); }},
      {"distinct_patterns_100KB", [] { return distinct_counted_patterns(100'000); }, 0.3},
      {"run_then_random_10KB", [] { return run_then_random_ab(10'000); }},
      {"run_then_random_1MB", [] { return run_then_random_ab(1'000'000); }, 0.21},
      {"run_then_random_5MB", [] { return run_then_random_ab(5'000'000); }},
      {"matching_texts_30", [] { return matching_texts(30, 0); }},
      {"matching_texts_3000", [] { return matching_texts(3'000, 0); }, 0.01},
      {"matching_texts_3000_beside_500k_zeros", [] { return matching_texts(3'000, 500'000); },
       0.01},
      {"contains_100", [] { return texts_contain_counted_repetition(100); }},
      {"contains_10000", [] { return texts_contain_counted_repetition(10'000); }, 0.1},
      {"padded_text_10KB_40k_zeros", [] { return padded_first_text(10'000, 40'000); }},
      {"padded_text_1MB_4M_zeros", [] { return padded_first_text(1'000'000, 4'000'000); }, 0.14},
      {"keyed_members_1000", [] { return keyed_members(1'000); }},
      {"keyed_members_100k", [] { return keyed_members(100'000); }},
      {"texts_under_100_patterns_1000", [] { return texts_under_many_patterns(1'000); }},
      {"texts_under_100_patterns_100k", [] { return texts_under_many_patterns(100'000); }},
      {"names_50_compiled_in_check", [] { return person_names(50); }, -1, true},
      {"words_at_most_300_of_150",
       [] { return text_under_pattern("^(?:\\S+\\s+){0,299}\\S+$", english_words(150)); }},
      {"words_at_most_300_of_250",
       [] { return text_under_pattern("^(?:\\S+\\s+){0,299}\\S+$", english_words(250)); }, 0.0},
      {"words_at_least_50_of_3000",
       [] { return text_under_pattern("^(?:\\S+\\s+){49,}\\S+$", english_words(3'000)); }, 0.0},
      {"lines_at_most_100_17KB",
       [] { return text_under_pattern("^(?:[^\\n]*\\n){0,99}[^\\n]*$", prose_lines(100, 170)); },
       0.0},
      {"word_runs_of_50_107KB",
       [] { return text_under_pattern("(?:\\w+\\W+){50,}", english_prose(107'000)); }, 0.01},
      {"words_1_to_300_of_300",
       [] { return text_under_pattern("^(?:\\S+\\s*){1,300}$", english_words(300)); }, 0.0},
      {"words_at_most_300_of_3000",
       [] { return text_under_pattern("^(?:\\S+\\s+){0,299}\\S+$", english_words(3'000)); }},
      {"words_at_most_1001_of_1000",
       [] { return text_under_pattern("^(?:\\S+\\s+){0,1000}\\S+$", english_words(1'000)); }},
      {"words_around_spaces_500KB",
       [] {
         return text_under_pattern("^\\s*(?:\\S+\\s+){0,999}\\S*\\s*$", english_prose(500'000));
       }},
      {"words_at_most_5000_of_5000",
       [] { return text_under_pattern("^(?:\\S+\\s+){0,4999}\\S+$", english_words(5'000)); }},
      {"pieces_of_80_over_100_lines",
       [] { return text_under_pattern("^(?:[^\\n]{0,80}\\n?){1,500}$", prose_lines(100, 70)); }},
      {"no_email_20KB_one_curly_quote", [] { return no_email_address(20'000, true); }, 0.01},
      {"no_email_100KB_ascii", [] { return no_email_address(100'000, false); }, 0.01},
      {"no_word_over_40_300KB",
       [] { return text_without_pattern("\\w{41}", english_prose(300'000)); }},
      {"counted_class_1MB_beside_8MB_text",
       [] { return unread_member_beside("(?:a[ab]{140}c)+", 1'000'000, 8'000'000, false); }, 0.28},
      {"counted_dot_1MB_beside_8MB_text",
       [] { return unread_member_beside("(?:a.{0,140}c)+", 1'000'000, 8'000'000, false); }, 0.25},
      {"counted_dot_1MB_beside_8MB_name",
       [] { return unread_member_beside("(?:a.{0,140}c)+", 1'000'000, 8'000'000, true); }},
      {"texts_under_100_patterns_900k", [] { return texts_under_many_patterns(900'000); }},
      {"plain_patterns_100_over_9MB", [] { return plain_patterns_over(9'000'000); }, 15.7},
      {"letter_then_letters_compiled_in_check",
       [] { return names_under_sequence("^[\\p{L}][\\p{L} ]{0,199}$", "Ana Lima", 50); }, -1, true},
      {"name_prefix_then_letters_compiled_in_check",
       [] { return names_under_sequence("^Name: [\\p{L} ]{1,200}$", "Name: Ana Lima", 50); }, -1,
       true},
      {"grouped_letters_compiled_in_check",
       [] { return names_under_sequence("^(?:[\\p{L} ]{1,200})$", "Ana Lima", 50); }, -1, true},
      {"names_20000", [] { return person_names(20'000); }},
      {"notes_8000", [] { return notes(8'000, 560); }},
      {"variants_union_1000", [] { return variants_union(1'000); }},
      {"closed_branches_1000_of_95KB", [] { return closed_branches(1'000, 100, 95'000); }},
      // What the budget buys and charges: line limits with a width, counts from 2 with a wide
      // most (the reference took 0.00 to 0.08 s over the three; the most is shown), unions and
      // `not` over many short texts, a long text beside many no pattern reads, and programs of
      // hundreds of thousands of instructions.
      {"line_width_2000_over_1500_lines_of_79",
       [] {
         return text_under_pattern("^(?:[^\\n]{0,80}\\n?){1,2000}$", prose_lines_of(1'500, 79));
       },
       0.01},
      {"bodies_of_60_lines_100_documents", [] { return line_limited_bodies(100, 36, 79, 60); },
       0.01},
      {"a_runs_2_to_100000_over_100000_a",
       [] { return text_under_pattern("^(?:a+){2,100000}$", std::string(100'000, 'a')); }, 0.08},
      {"lines_2_to_100000_over_2000_lines",
       [] { return text_under_pattern("^(?:[^\\n]+\\n?){2,100000}$", prose_lines(2'000, 50)); },
       0.08},
      {"words_2_to_100000_over_16000",
       [] { return text_under_pattern("^(?:\\S+\\s*){2,100000}$", english_words(16'000)); }, 0.08},
      {"union_of_100_patterns_over_100k_texts",
       [] { return texts_under_wide_union(100'000, false); }},
      {"union_of_100_consts_over_100k_texts", [] { return texts_under_wide_union(100'000, true); }},
      {"union_of_100_patterns_over_900k_texts",
       [] { return texts_under_wide_union(900'000, false); }},
      {"not_union_of_100_patterns_over_100k_texts",
       [] { return texts_outside_wide_union(100'000); }},
      {"union_of_100_other_starts_over_100k_texts",
       [] { return texts_under_union_of_other_starts(100'000); }},
      {"union_of_100_other_starts_over_900k_texts",
       [] { return texts_under_union_of_other_starts(900'000); }},
      // An `allOf` of 1,000 schemas of `properties` over an object of 20,000 members (0.3 MB),
      // once refused as each walked the whole object.
      {"properties_of_1000_schemas_over_20000_members",
       [] { return object_under_property_schemas(20'000, 1'000, false); }},
      {"required_32_of_32_over_50k_objects",
       [] { return objects_under_repeated_required(50'000, 1); }},
      {"required_32_of_32_10_times_over_50k_objects",
       [] { return objects_under_repeated_required(50'000, 10); }},
      {"line_limited_text_877KB", [] { return line_limited_text_beside(10'960, 0); }},
      {"line_limited_text_877KB_beside_250k_short_texts",
       [] { return line_limited_text_beside(10'960, 250'000); }},
      {"at_most_5000_characters_over_5000",
       [] { return text_under_pattern("^.{0,5000}$", english_prose(5'000)); }},
      {"large_programs_8_over_250_bytes", [] { return text_under_large_programs(250); }},
      {"large_programs_8_compiled_in_check", [] { return text_under_large_programs(250); }, -1,
       true},
      // Wrong answers whose messages once cost 40 to 50 times their charge (made before the sink
      // was asked): unions of 100 labels over 100 objects of 88 members (1.8 MB), and of 100
      // numbers over 100 arrays of 88 numbers (26 KB).
      {"labels_30_unions_over_100_objects", [] { return labels_under_unions(100, 88, 30); }},
      {"labels_100_unions_over_100_objects", [] { return labels_under_unions(100, 88, 100); }},
      {"numbers_30_unions_over_100_arrays", [] { return numbers_under_unions(100, 88, 30); }},
      {"numbers_100_unions_over_100_arrays", [] { return numbers_under_unions(100, 88, 100); }},
      // Wrong answers whose unions' messages once quoted every branch, past what a message
      // shows: 1,000 texts under unions of 10,000 `const`s, and 100 under a `oneOf` of 2,000
      // patterns.
      {"wide_union_10k_consts_over_1000_texts",
       [] { return texts_under_wide_failing_union(1'000, 10'000, false); }},
      {"wide_one_of_2000_patterns_over_100_texts",
       [] { return texts_under_wide_failing_union(100, 2'000, true); }},
      // `enum` and `const` once compared every allowed value in turn, objects by a table of their
      // names each time.
      {"enum_250_codes_over_200k_texts", [] { return texts_under_enum(200'000, 250, 2); }},
      {"enum_250_codes_over_1m_texts", [] { return texts_under_enum(1'000'000, 250, 2); }},
      {"enum_1000_codes_over_1m_texts", [] { return texts_under_enum(1'000'000, 1'000, 4); }},
      {"enum_100k_texts_over_1000_texts", [] { return texts_under_enum(1'000, 100'000, 5); }},
      {"not_enum_200_objects_over_2000", [] { return objects_outside_enum(2'000, 200); }},
      {"not_enum_1000_objects_over_2000", [] { return objects_outside_enum(2'000, 1'000); }},
      {"union_of_100_object_consts_over_20000", [] { return objects_under_const_union(20'000); }},
      // A large object compared by its canonical form: one of a million members (10 MB) against
      // an `enum` of one small object, and two equal ones of 400,000 members under `uniqueItems`.
      {"enum_of_a_small_object_over_1m_members",
       [] {
         return SchemaCostCase{Json{{"enum", Json::array({{{"a", 1}}, Json::array({1, 2})})}},
                               shuffled_object(1'000'000, 1)};
       }},
      {"unique_2_objects_of_400k_members",
       [] {
         return SchemaCostCase{
             Json{{"uniqueItems", true}},
             Json::array({shuffled_object(400'000, 1), shuffled_object(400'000, 2)})};
       }},
      // "No full names" over prose, which ECMA-262 judges in 0.04 to 1.6 ms.
      {"no_full_names_40KB_lower_case", [] { return no_full_names(40'000, false); }, 0.0016},
      {"no_full_names_100KB_one_curly_quote", [] { return no_full_names(100'000, true); }, 0.0016},
      {"no_full_names_100KB_prose", [] { return prose_without_full_names(100'000, false); }},
      {"no_full_names_100KB_prose_with_one",
       [] { return prose_without_full_names(100'000, true); }},
      // Steps once charged below their time: `uniqueItems`' insertions, and a glance's literal
      // prefix (100 patterns of 64 KB, a 6.4 MB schema, over 50 texts of 64 KB).
      {"unique_1_2m_numbers", [] { return unique_numbers(1'200'000); }},
      {"long_prefixes_100_over_50_texts", [] { return texts_under_long_prefixes(50, 65'536); }},
  };
  return cases;
}

constexpr std::string_view kPricedCase = "--priced-case";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double peak_resident_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The child's side: checks the case once for its memory and its verdict, then a few times more
// for the least of its times, and says "wall cpu peak_MB check_MB verdict".
int check_priced_case(std::string_view name) {
  for (const PricedCase& c : priced_cases()) {
    if (c.name != name) continue;
    const base::testing::SchemaCostCase built = c.build();
    std::optional<base::JsonSchema> compiled;
    if (auto schema = base::compile_json_schema(built.schema); !schema) {
      std::printf("0 0 0 0 schema_error\n");
      return 0;
    } else if (!c.compile_in_check) {
      compiled.emplace(std::move(*schema));
    }
    const double before_mb = resident_mb();
    double best_wall = 0;
    double best_cpu = 0;
    std::string verdict;
    double spent = 0;
    for (int run = 0; run < 5 && (run == 0 || spent < 0.5); ++run) {
      const auto started = std::chrono::steady_clock::now();
      const double cpu_started = cpu_seconds();
      std::optional<base::JsonSchema> fresh;
      if (c.compile_in_check) fresh.emplace(*base::compile_json_schema(built.schema));
      const std::vector<base::SchemaViolation> violations =
          (c.compile_in_check ? *fresh : *compiled).validate(built.answer);
      const double wall = seconds_since(started);
      const double cpu = cpu_seconds() - cpu_started;
      spent += wall;
      if (run == 0 || wall < best_wall) {
        best_wall = wall;
        best_cpu = cpu;
      }
      verdict = violations.empty()                                              ? "valid"
                : violations[0].message.starts_with("the schema is too costly") ? "refused"
                                                                                : "invalid";
      // Compiled again, a pattern may be served from what the first compile kept: only the first
      // run is what a run's one check costs.
      if (c.compile_in_check) break;
    }
    const double peak_mb = peak_resident_mb();
    std::printf("%.6f %.6f %.1f %.1f %s\n", best_wall, best_cpu, peak_mb, peak_mb - before_mb,
                verdict.c_str());
    return 0;
  }
  return 2;
}

std::string self_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// What a program run in a fresh process said on its standard output, how long it took and its
// resident high-water mark.
struct FreshRun {
  std::string said;  // the last 64 KB of it
  // Whether it said `"schema_valid":true` anywhere: a report puts it after a long answer, out of
  // the tail's reach.
  bool said_schema_valid = false;
  double wall_seconds = 0;
  double cpu_seconds = 0;
  double max_rss_mb = 0;
  bool ok = false;
};

FreshRun run_fresh(std::vector<std::string> argv, const std::string& stdin_path = "/dev/null") {
  FreshRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(stdin_path.c_str(), O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return run;
  }
  char buffer[4096];
  for (ssize_t n;
       (n = base::retry_on_eintr([&] { return ::read(out[0], buffer, sizeof buffer); })) > 0;) {
    constexpr std::string_view kValid = "\"schema_valid\":true";
    const std::size_t searched_from =
        run.said.size() < kValid.size() ? 0 : run.said.size() - kValid.size();
    run.said.append(buffer, static_cast<std::size_t>(n));
    if (run.said.find(kValid, searched_from) != std::string::npos) run.said_schema_valid = true;
    if (run.said.size() > (2u << 16)) run.said.erase(0, run.said.size() - (1u << 16));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  if (base::retry_on_eintr([&] { return ::wait4(pid, &status, 0, &usage); }) != pid) return run;
  run.wall_seconds = seconds_since(started);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.max_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

void BM_PricedCase(benchmark::State& state, const PricedCase& c) {
  double wall = 0;
  double cpu = 0;
  double peak_mb = 0;
  double check_mb = 0;
  std::string verdict;
  for (auto _ : state) {
    const FreshRun run = run_fresh({self_path(), std::string(kPricedCase), std::string(c.name)});
    std::istringstream said(run.said);
    if (!run.ok || !(said >> wall >> cpu >> peak_mb >> check_mb >> verdict)) {
      state.SkipWithError("the check in a fresh process failed");
      return;
    }
    state.SetIterationTime(wall);
  }
  state.counters["cpu_s"] = cpu;
  state.counters["peak_MB"] = peak_mb;
  state.counters["check_MB"] = check_mb;
  state.counters["valid"] = verdict == "valid" ? 1 : 0;
  state.counters["refused"] = verdict == "refused" ? 1 : 0;
  if (verdict == "schema_error") state.counters["schema_error"] = 1;
  state.counters["reference_s"] = c.reference_seconds;
}

// The driver's whole turn over the same answers: `bridlewick run --schema` of a stand-in claude
// that prints a result line holding the answer as its structured output, in wall time with the
// driver's CPU time and resident high-water mark, beside the size of that line and whether the
// answer met the schema. The executable is
// TESSALOOM_BRIDLEWICK_BIN, else driver/bridlewick of this build tree.
struct DrivenCase {
  std::string_view name;
  std::function<base::testing::SchemaCostCase()> build;
};

std::filesystem::path bridlewick_bin() {
  if (const char* named = std::getenv("TESSALOOM_BRIDLEWICK_BIN")) return named;
  return std::filesystem::path(self_path()).parent_path().parent_path() / "driver" / "bridlewick";
}

void BM_DrivenTurn(benchmark::State& state, const DrivenCase& c) {
  namespace fs = std::filesystem;
  if (!fs::exists(bridlewick_bin())) {
    state.SkipWithError("bridlewick is not built");
    return;
  }
  const fs::path dir =
      fs::temp_directory_path() / ("json-schema-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const base::testing::SchemaCostCase built = c.build();
  const std::string line =
      base::to_compact_json(base::Json{{"type", "result"},
                                       {"subtype", "success"},
                                       {"is_error", false},
                                       {"result", "done"},
                                       {"session_id", "s-1"},
                                       {"structured_output", built.answer},
                                       {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}});
  std::ofstream(dir / "result.json", std::ios::binary) << line << "\n";
  std::ofstream(dir / "schema.json", std::ios::binary) << base::to_compact_json(built.schema);
  const fs::path stand_in = dir / "claude";
  std::ofstream(stand_in, std::ios::binary)
      << "#!/bin/sh\nexec cat '" << (dir / "result.json").string() << "'\n";
  fs::permissions(stand_in, fs::perms::owner_all);
  const std::vector<std::string> argv = {bridlewick_bin().string(),
                                         "run",
                                         "--no-config",
                                         "--no-history",
                                         "--compact",
                                         "--harness",
                                         "claude-code",
                                         "--bin",
                                         "claude-code=" + stand_in.string(),
                                         "--output-format",
                                         "json",
                                         "--schema",
                                         (dir / "schema.json").string(),
                                         "--schema-max-retries",
                                         "0",
                                         "--prompt",
                                         "p"};
  FreshRun run;
  for (auto _ : state) {
    run = run_fresh(argv);
    state.SetIterationTime(run.wall_seconds);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!run.ok) {
    state.SkipWithError("bridlewick run failed");
    return;
  }
  state.counters["line_MB"] = static_cast<double>(line.size()) / (1 << 20);
  state.counters["cpu_s"] = run.cpu_seconds;
  state.counters["max_rss_MB"] = run.max_rss_mb;
  state.counters["schema_valid"] = run.said_schema_valid ? 1 : 0;
}

const std::vector<DrivenCase>& driven_cases() {
  using namespace base::testing;
  static const std::vector<DrivenCase> cases = {
      {"notes_10", [] { return notes(10, 560); }},
      {"notes_8000", [] { return notes(8'000, 560); }},
      {"keyed_members_1000", [] { return keyed_members(1'000); }},
      {"keyed_members_100k", [] { return keyed_members(100'000); }},
  };
  return cases;
}

}  // namespace

// `--priced-case NAME` checks one priced case and exits: the fresh process the bench times.
// Anything else runs the benchmarks.
int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == kPricedCase) return check_priced_case(argv[2]);
  for (const PricedCase& c : priced_cases()) {
    benchmark::RegisterBenchmark(("BM_PricedCase/" + std::string(c.name)).c_str(), BM_PricedCase, c)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
  }
  for (const KeywordCase& c : keyword_cases()) {
    benchmark::RegisterBenchmark(("BM_KeywordUnitCost/" + std::string(c.name)).c_str(),
                                 BM_KeywordUnitCost, c)
        ->Unit(benchmark::kMillisecond);
  }
  for (const DrivenCase& c : driven_cases()) {
    benchmark::RegisterBenchmark(("BM_DrivenTurn/" + std::string(c.name)).c_str(), BM_DrivenTurn, c)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
