// Whole turns against scripted stand-in harnesses: command composition, the child turn, the
// retry loop and the result builder together.
#include <gtest/gtest.h>

#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/structured_output.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/io/turn/job_retries.hpp"
#include "driver_testing/scratch_dir.hpp"
#include "driver_testing/scripted_harness.hpp"

namespace bridlewick {
namespace {

using Answer = testing::ScriptedHarness::Answer;

// One job of a harness whose executable is the stand-in, composed as the run composes it.
struct StandinTurn {
  testing::ScratchDir dir;
  testing::ScriptedHarness harness;
  TurnSpec spec;
  TurnJob job;
  std::vector<std::chrono::milliseconds> slept;

  StandinTurn(std::string_view id, OutputFormat format, const std::vector<Answer>& answers,
              const CompiledSchema* schema = nullptr)
      : harness(dir.path() / "bin", answers) {
    spec.binary = harness.program().string();
    spec.prompt = "say ok";
    spec.descriptor = find_harness_descriptor(id);
    spec.native_schema = spec.descriptor->native_schema;
    spec.output_format = format;
    HarnessCommand command = compose_harness_command(
        spec, schema ? std::optional<std::string_view>(schema->text) : std::nullopt);
    job.argv = command.argv;
    job.stdin_bytes = command.stdin_payload;
  }

  RunResult run(const CompiledSchema* schema, std::uint32_t schema_max_retries = 2,
                std::uint32_t overload_max = 2) {
    JobRetryPolicy policy;
    policy.schema = schema;
    policy.schema_max_retries = schema_max_retries;
    policy.server_overloaded_max_retries = overload_max;
    policy.sleep = [this](std::chrono::milliseconds ms) { slept.push_back(ms); };
    JobRun done = run_job_with_retries(job, spec, policy, {});
    return build_turn_result(*spec.descriptor, spec.binary, job.argv, spec.prompt, std::nullopt,
                             spec.output_format, done.output, schema, done.runs);
  }
};

CompiledSchema ok_schema() {
  return *compile_answer_schema(
      R"({"type":"object","required":["ok"],"properties":{"ok":{"type":"boolean"}}})");
}

TEST(StandinTurn, ARunResultCarriesEveryPartOfTheTurn) {
  StandinTurn turn("claude-code", OutputFormat::StreamJson,
                   {{R"({"type":"system","session_id":"s-1"})"
                     "\n"
                     R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"
                     "\n"
                     R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"a"}]}})"
                     "\n"
                     R"({"type":"result","result":"all done","usage":{"input_tokens":7,"output_tokens":2}})"
                     "\n",
                     0, "a warning\n"}});
  RunResult result = turn.run(nullptr);
  EXPECT_EQ(result.status, TurnStatus::Ok);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.harness, "claude-code");
  EXPECT_EQ(result.bin, turn.spec.binary);
  EXPECT_EQ(result.command, turn.job.argv);
  EXPECT_EQ(result.text, "all done");
  EXPECT_EQ(result.text_source, "stream-json:result");
  EXPECT_EQ(result.usage.input_tokens, 7u);
  EXPECT_EQ(result.usage_source, "json");
  EXPECT_EQ(result.session_id, "s-1");
  ASSERT_TRUE(result.events);
  EXPECT_FALSE(result.events->empty());
  EXPECT_TRUE(result.duration_ms);
  EXPECT_EQ(result.stderr_text, "a warning\n");
  EXPECT_FALSE(result.failure_kind);
  EXPECT_FALSE(result.error);
  EXPECT_FALSE(result.schema_attempts);
}

TEST(StandinTurn, AnInvalidAnswerIsReaskedUpToTheLimit) {
  const CompiledSchema schema = ok_schema();
  const std::vector<Answer> answers = {{"I cannot say"}, {R"({"ok": "maybe"})"}, {R"({"ok": true})"}};
  {
    StandinTurn turn("qwen", OutputFormat::Text, answers, &schema);
    RunResult result = turn.run(&schema, 2);
    EXPECT_EQ(result.schema_attempts, 3u);
    EXPECT_EQ(result.schema_valid, true);
    EXPECT_EQ(result.structured, base::Json::parse(R"({"ok":true})"));
    const auto calls = turn.harness.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].find("Previous response"), std::string::npos);
    EXPECT_NE(calls[1].find("Previous response: I cannot say -- Validation errors: no JSON "
                            "value could be extracted from the response. Respond again"),
              std::string::npos)
        << calls[1];
  }
  {
    StandinTurn turn("qwen", OutputFormat::Text, answers, &schema);
    RunResult result = turn.run(&schema, 1);
    EXPECT_EQ(result.schema_attempts, 2u);
    EXPECT_EQ(result.schema_valid, false);
    EXPECT_EQ(result.structured, base::Json::parse(R"({"ok":"maybe"})"));
    EXPECT_TRUE(result.schema_error);
  }
  {
    StandinTurn turn("qwen", OutputFormat::Text, answers, &schema);
    EXPECT_EQ(turn.run(&schema, 0).schema_attempts, 1u);
  }
}

TEST(StandinTurn, FencedAndNativeAnswers) {
  const CompiledSchema schema = ok_schema();
  StandinTurn fenced("qwen", OutputFormat::Text,
                     {{"Here you go:\n```json\n{\"ok\": true}\n```\nBye.\n"}}, &schema);
  RunResult from_fence = fenced.run(&schema);
  EXPECT_EQ(from_fence.schema_valid, true);
  EXPECT_EQ(from_fence.schema_attempts, 1u);

  StandinTurn native("claude-code", OutputFormat::Json,
                     {{R"({"type":"result","result":"done","structured_output":{"ok":false}})"}},
                     &schema);
  RunResult from_native = native.run(&schema);
  EXPECT_EQ(from_native.schema_valid, true);
  EXPECT_EQ(from_native.structured, base::Json::parse(R"({"ok":false})"));
  const auto calls = native.harness.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(schema.text), std::string::npos);  // the schema went by flag
}

TEST(StandinTurn, AnOverloadWithoutWorkIsRerunWithBackoff) {
  const std::string overloaded =
      R"({"type":"turn.failed","error":{"message":"busy","codex_error_info":"server_overloaded"}})";
  StandinTurn turn("codex", OutputFormat::Json,
                   {{overloaded, 1},
                    {overloaded, 1},
                    {R"({"type":"item.completed","item":{"type":"agent_message","text":"fine"}})"}});
  RunResult result = turn.run(nullptr, 2, 2);
  EXPECT_EQ(turn.harness.calls().size(), 3u);
  EXPECT_EQ(result.status, TurnStatus::Ok);
  EXPECT_EQ(turn.slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100),
                                                                 std::chrono::milliseconds(200)}));
  EXPECT_EQ(overload_backoff(5), std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace bridlewick
