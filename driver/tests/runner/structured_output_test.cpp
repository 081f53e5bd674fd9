/*
 * Checks how an answer is pulled out of a turn's output, held against a JSON schema and, when it
 * fails, turned into another prompt. Schema text is first compiled into a `CompiledSchema`;
 * extraction then returns a value together with its validation errors, so a value that breaks the
 * schema is still reported. The retry builder judges the same kind of output and yields an
 * invocation only when asking again is warranted. It also shares state with extraction, since an
 * answer it accepted can be reused, which makes call order matter in the last test.
 */
#include "driver/domain/runner/structured_output.hpp"

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "driver/domain/harness/harness_registry.hpp"

namespace bridlewick {
namespace {

// Dereferences the parse result unchecked, so callers must pass valid JSON.
base::Json json(std::string_view text) {
  return *base::parse_json(text);
}

CompiledSchema object_schema() {
  auto schema = compile_answer_schema(
      R"({"type": "object", "required": ["ok"], "properties": {"ok": {"type": "boolean"}}})");
  // An `ASSERT_` macro returns without a value and so cannot be used in a function that returns
  // one.
  EXPECT_TRUE(schema);
  return std::move(*schema);
}

TEST(StructuredOutput, FindsTheValueInFencedEmbeddedAndWholeAnswers) {
  const struct {
    const char* text;
    // Empty when extraction must find nothing.
    std::optional<const char*> value;
  } cases[] = {
      {"  {\"ok\": true}  ", R"({"ok":true})"},
      {"Here it is:\n```json\n{\"ok\": true}\n```\nDone.", R"({"ok":true})"},
      {"Fence with prose:\n```\nvalue {\"ok\": 1} end\n```", R"({"ok":1})"},
      {"result: {\"ok\": false} and more words", R"({"ok":false})"},
      {"see [1] then {\"ok\": true}", "[1]"},  // only the first bracket is tried
      {"```json\n{\"ok\": true} unclosed", R"({"ok":true})"},
      {"[broken then {\"ok\": true}", std::nullopt},
      {"no json here", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = extract_json_value(c.text);
    if (c.value) {
      ASSERT_TRUE(value) << c.text;
      // Comparing parsed values rather than text keeps spacing out of the match.
      EXPECT_EQ(*value, json(*c.value)) << c.text;
    } else {
      EXPECT_FALSE(value) << c.text;
    }
  }
}

TEST(StructuredOutput, NativeAnswersComeFromStructuredOutputElseTheFinalText) {
  const CompiledSchema schema = object_schema();
  // With native output on, the `structured_output` member wins over the final text, here
  // "ignored".
  auto native = extract_structured_output(schema, true, "ignored",
                                          R"({"type":"result","structured_output":{"ok":true}})");
  EXPECT_EQ(native.value, json(R"({"ok":true})"));
  EXPECT_TRUE(native.errors.empty());

  // A null member counts as absent, so the final text is read instead. Its "yes" is a string where
  // the schema wants a boolean: the value is kept, with one error.
  auto null_member = extract_structured_output(schema, true, R"({"ok": "yes"})",
                                               R"({"type":"result","structured_output":null})");
  EXPECT_EQ(null_member.value, json(R"({"ok":"yes"})"));
  ASSERT_EQ(null_member.errors.size(), 1u);

  auto missing = extract_structured_output(schema, false, "nothing", "");
  EXPECT_FALSE(missing.value);
  EXPECT_EQ(missing.errors,
            std::vector<std::string>{"no JSON value could be extracted from the response"});
}

TEST(StructuredOutput, SchemaRefusals) {
  auto not_json = compile_answer_schema("{");
  ASSERT_FALSE(not_json);
  // `rfind(prefix, 0) == 0` tests for a prefix only, leaving the parser's own wording after it
  // free to change.
  EXPECT_EQ(not_json.error().rfind("schema is not valid JSON: ", 0), 0u) << not_json.error();
  // Well-formed JSON, so it passes the parse and is refused only because "strin" is no JSON Schema
  // type.
  auto not_schema = compile_answer_schema(R"({"type": "strin"})");
  ASSERT_FALSE(not_schema);
  EXPECT_EQ(not_schema.error().rfind("not a valid JSON Schema: ", 0), 0u) << not_schema.error();
  auto compact = compile_answer_schema("{ \"type\" :\n \"object\" }");
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->text, R"({"type":"object"})");
}

TEST(StructuredOutput, RetriesAreComposedUntilTheLimit) {
  const CompiledSchema schema = object_schema();
  TurnSpec spec;
  spec.binary = "qwen";
  spec.prompt = "answer";
  spec.descriptor = find_harness_descriptor("qwen");
  spec.output_format = OutputFormat::Text;
  ChildTurnOutput output;
  output.status = TurnStatus::Ok;
  // "maybe" is not a boolean, which makes a retry due. The line break and the runs of spaces must
  // each shrink to one space in the quoted response.
  output.stdout_text = "I think\n  the answer is   {\"ok\": \"maybe\"}\n";

  auto retry = build_schema_retry_invocation(spec, schema, 1, 2, output);
  ASSERT_TRUE(retry);
  EXPECT_NE(retry->prompt.find("Previous response: I think the answer is {\"ok\": \"maybe\"} -- "
                               "Validation errors: "),
            std::string::npos)
      << retry->prompt;
  EXPECT_NE(retry->prompt.find(schema.text), std::string::npos);

  EXPECT_FALSE(build_schema_retry_invocation(spec, schema, 3, 2, output));  // past the limit
  EXPECT_FALSE(build_schema_retry_invocation(spec, schema, 1, 0, output));  // limit 0: run once
  ChildTurnOutput valid = output;
  valid.stdout_text = R"({"ok": true})";
  EXPECT_FALSE(build_schema_retry_invocation(spec, schema, 1, 2, valid));
  // The text is still the invalid "maybe" answer, so the status alone rules out the retry.
  ChildTurnOutput timed_out = output;
  timed_out.status = TurnStatus::Timeout;
  EXPECT_FALSE(build_schema_retry_invocation(spec, schema, 1, 2, timed_out));
}

// The retry check's answer that stands is handed to the result built from the same output, and
// only to it: a result built from another output, or from the same output against another
// schema, reads its own answer.
TEST(StructuredOutput, AStandingAnswerGoesOnlyToItsOwnOutput) {
  const CompiledSchema schema = object_schema();
  auto other_schema = compile_answer_schema(R"({"type": "object", "required": ["no"]})");
  ASSERT_TRUE(other_schema);
  TurnSpec spec;
  spec.binary = "qwen";
  spec.prompt = "answer";
  spec.descriptor = find_harness_descriptor("qwen");
  spec.output_format = OutputFormat::Text;
  ChildTurnOutput output;
  output.status = TurnStatus::Ok;
  output.stdout_text = R"({"ok": true})";
  // Must run before the reads below: it accepts `{"ok": true}`, which leaves that answer standing
  // for them.
  EXPECT_FALSE(build_schema_retry_invocation(spec, schema, 1, 2, output));

  // A leaked standing answer would show here as true with no errors, instead of 3 with one.
  const auto other = extract_structured_output(schema, false, R"({"ok": 3})", R"({"ok": 3})");
  EXPECT_EQ(other.value, json(R"({"ok":3})"));
  EXPECT_EQ(other.errors.size(), 1u);
  // Same text as the accepted answer, but this schema requires `no`, so reusing the earlier
  // verdict would lose the error.
  const auto against_other =
      extract_structured_output(*other_schema, false, R"({"ok": true})", R"({"ok": true})");
  EXPECT_EQ(against_other.errors.size(), 1u);
  // Reading twice shows that the first read does not change what the second one gets.
  for (int read = 0; read < 2; ++read) {
    const auto own = extract_structured_output(schema, false, R"({"ok": true})", R"({"ok": true})");
    EXPECT_EQ(own.value, json(R"({"ok":true})"));
    EXPECT_TRUE(own.errors.empty());
  }
}

}  // namespace
}  // namespace bridlewick
