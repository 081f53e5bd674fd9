#include "driver/domain/runner/turn_result.hpp"

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/structured_output.hpp"

namespace bridlewick {
namespace {

ChildTurnOutput output_of(TurnStatus status, std::optional<int> exit_code,
                          std::string stdout_text) {
  ChildTurnOutput out;
  out.status = status;
  out.exit_code = exit_code;
  out.stdout_text = std::move(stdout_text);
  out.started_at = "2026-07-29T12:00:00.123Z";
  out.finished_at = "2026-07-29T12:00:01.456Z";
  out.duration_ms = 1333;
  return out;
}

RunResult build(std::string_view id, const ChildTurnOutput& output, OutputFormat format,
                const CompiledSchema* schema = nullptr, std::optional<std::string> model = {}) {
  return build_turn_result(*find_harness_descriptor(id), std::string(id), {std::string(id), "-p"},
                           "prompt", model, format, output, schema, 1);
}

const std::string kRateLimited =
    R"({"type":"result","is_error":true,"result":"rate limit exceeded","usage":{"input_tokens":12,"output_tokens":3}})";

TEST(TurnResult, SuccessOverridesAClassificationOnlyForATurnThatDidWork) {
  RunResult ok =
      build("claude-code", output_of(TurnStatus::Ok, 0, kRateLimited), OutputFormat::Json);
  EXPECT_FALSE(ok.failure_kind);
  EXPECT_FALSE(ok.work);
  EXPECT_EQ(ok.text, "rate limit exceeded");
  EXPECT_EQ(ok.text_source, "json:result");
  EXPECT_EQ(ok.usage.input_tokens, 12u);

  RunResult failed =
      build("claude-code", output_of(TurnStatus::Nonzero, 1, kRateLimited), OutputFormat::Json);
  EXPECT_EQ(failed.failure_kind, FailureKind::RateLimit);
  EXPECT_EQ(failed.failure_kind_source, "stdout");
}

TEST(TurnResult, ADeferredToolCallSurvivesExitZero) {
  RunResult result = build(
      "claude-code",
      output_of(
          TurnStatus::Ok, 0,
          R"({"type":"result","stop_reason":"tool_deferred","deferred_tool_use":{"name":"Bash"},"usage":{"input_tokens":5}})"),
      OutputFormat::Json);
  EXPECT_EQ(result.failure_kind, FailureKind::ToolDeferred);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->rfind("harness `claude-code` deferred a `Bash` tool call instead of "
                                "executing it, so the run produced no result",
                                0),
            0u);
}

TEST(TurnResult, WorkOfAFailedUnclassifiedTurn) {
  RunResult idle =
      build("claude-code", output_of(TurnStatus::Nonzero, 2, ""), OutputFormat::StreamJson);
  EXPECT_EQ(idle.work, WorkDone::None);
  RunResult busy = build(
      "claude-code",
      output_of(
          TurnStatus::Nonzero, 2,
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"),
      OutputFormat::StreamJson);
  ASSERT_TRUE(busy.events);
  EXPECT_EQ(busy.work, WorkDone::Done);
  RunResult ok = build("claude-code", output_of(TurnStatus::Ok, 0, ""), OutputFormat::StreamJson);
  EXPECT_FALSE(ok.work);
}

// Claude Code answers a spent overload with its own error text as the result: that text is no
// answer, so the turn stays rerunnable and a chain falls through; an answer of the agent counts.
TEST(TurnResult, ClaudesOverloadErrorTextIsNoWork) {
  const std::string overloaded =
      R"({"type":"result","is_error":true,"api_error_status":529,"result":"API Error: 529 Overloaded. This is a server-side issue, usually temporary \u2014 try again in a moment.","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0}})";
  const std::string answered =
      R"({"type":"result","is_error":true,"api_error_status":529,"result":"Half of the answer","usage":{"input_tokens":0}})";
  struct Case {
    const char* name;
    const char* harness;
    std::string stdout_text;
    int exit_code;
    bool no_work;
  };
  const Case cases[] = {
      {"the error text, exit 1", "claude-code", overloaded, 1, true},
      {"the error text, exit 0", "claude-code", overloaded, 0, true},
      {"an answer before the overload", "claude-code", answered, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TurnStatus status = c.exit_code == 0 ? TurnStatus::Ok : TurnStatus::Nonzero;
    const auto output = output_of(status, c.exit_code, c.stdout_text);
    RunResult result = build(c.harness, output, OutputFormat::StreamJson);
    EXPECT_EQ(result.failure_kind, FailureKind::ServerOverloaded);
    EXPECT_EQ(shows_no_work(result), c.no_work);
    EXPECT_EQ(is_overloaded_without_work(*find_harness_descriptor(c.harness),
                                         OutputFormat::StreamJson, output),
              c.no_work);
  }
}

TEST(TurnResult, CodexListPriceForGpt5CodexOnly) {
  const std::string usage =
      R"({"type":"turn.completed","usage":{"input_tokens":1000000,"cached_input_tokens":400000,"output_tokens":100000}})";
  RunResult priced = build("codex", output_of(TurnStatus::Ok, 0, usage), OutputFormat::Json,
                           nullptr, "gpt-5-codex");
  ASSERT_TRUE(priced.usage.cost_usd);
  EXPECT_NEAR(*priced.usage.cost_usd, 1.8, 1e-9);
  RunResult other =
      build("codex", output_of(TurnStatus::Ok, 0, usage), OutputFormat::Json, nullptr, "gpt-5");
  EXPECT_FALSE(other.usage.cost_usd);
  EXPECT_NEAR(*codex_list_price(Usage{100, 10, 500, std::nullopt, std::nullopt}),
              (100 * 0.125 + 10 * 10.0) / 1e6, 1e-12);  // cache reads capped at the input
}

TEST(TurnResult, SchemaMembersByStatus) {
  auto schema = compile_answer_schema(R"({"type":"object"})");
  ASSERT_TRUE(schema);
  RunResult timed_out = build("qwen", output_of(TurnStatus::Timeout, std::nullopt, "{}"),
                              OutputFormat::Text, &*schema);
  EXPECT_EQ(timed_out.schema_attempts, 1u);
  EXPECT_FALSE(timed_out.schema_valid);
  RunResult valid = build("qwen", output_of(TurnStatus::Ok, 0, "{}"), OutputFormat::Text, &*schema);
  EXPECT_EQ(valid.schema_valid, true);
  EXPECT_EQ(valid.structured, base::Json::object());
  RunResult invalid =
      build("qwen", output_of(TurnStatus::Ok, 0, "[1]"), OutputFormat::Text, &*schema);
  EXPECT_EQ(invalid.schema_valid, false);
  EXPECT_TRUE(invalid.structured);  // kept even when it fails the schema
  EXPECT_TRUE(invalid.schema_error);
  RunResult none = build("qwen", output_of(TurnStatus::Ok, 0, "{}"), OutputFormat::Text);
  EXPECT_FALSE(none.schema_attempts);
}

TEST(TurnResult, ErrorsOfSpawnFailuresAndDeadlines) {
  ChildTurnOutput spawn = output_of(TurnStatus::SpawnError, std::nullopt, "");
  spawn.error = "failed to spawn `qwen`: gone";
  RunResult failed = build("qwen", spawn, OutputFormat::Text);
  EXPECT_EQ(failed.error, spawn.error);
  EXPECT_FALSE(failed.text);
  EXPECT_FALSE(failed.usage_source);
  EXPECT_TRUE(failed.available);

  ChildTurnOutput late = output_of(TurnStatus::Timeout, std::nullopt, "partial");
  late.error = "`qwen` exceeded the 5s timeout and was killed.";
  RunResult timed_out = build("qwen", late, OutputFormat::Text);
  EXPECT_EQ(timed_out.error,
            "harness `qwen` hit its bridlewick deadline: `qwen` exceeded the 5s timeout and was "
            "killed.");
  EXPECT_EQ(timed_out.text, "partial");
  EXPECT_EQ(timed_out.work, WorkDone::None);
  EXPECT_FALSE(timed_out.telemetry);  // qwen has no step markers, and no tool time was seen
}

TEST(TurnResult, ProviderTelemetryOrAPartialInvocation) {
  // codex in its timing format without step markers: incomplete, so a turn that did not
  // finish reports its start in whole seconds.
  RunResult partial = build("codex", output_of(TurnStatus::Nonzero, 1, ""), OutputFormat::Json);
  ASSERT_TRUE(partial.telemetry);
  EXPECT_EQ(std::get<PartialInvocation>(*partial.telemetry).started_at, "2026-07-29T12:00:00Z");
  RunResult ok = build("codex", output_of(TurnStatus::Ok, 0, ""), OutputFormat::Json);
  EXPECT_FALSE(ok.telemetry);
}

}  // namespace
}  // namespace bridlewick
