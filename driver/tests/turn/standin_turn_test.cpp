// Whole turns against scripted stand-in harnesses: command composition, the child turn, the
// retry loop and the result builder together.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/proc/spawn_hook.hpp"
#include "base/testing/temp_dir.hpp"

#include "base/json/json.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/structured_output.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/io/turn/child_turn.hpp"
#include "driver/io/turn/job_retries.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

// One scripted answer of the stand-in: its stdout, exit code and stderr.
struct Answer {
  std::string stdout_text;
  int exit = 0;
  std::string stderr_text;
};

base::Json turns_of(const std::vector<Answer>& answers) {
  base::Json turns = base::Json::array();
  for (const Answer& answer : answers) {
    turns.push_back({{"stdout", {{{"text", answer.stdout_text}, {"newline", false}}}},
                     {"stderr", {{{"text", answer.stderr_text}, {"newline", false}}}},
                     {"exit", answer.exit}});
  }
  return {{"turns", turns}};
}

// One job of a harness whose executable is the stand-in, composed as the run composes it.
struct StandinTurn {
  testing::MockHarnessBin bin;
  TurnSpec spec;
  TurnJob job;
  std::vector<std::chrono::milliseconds> slept;

  StandinTurn(std::string_view id, OutputFormat format, const std::vector<Answer>& answers,
              const CompiledSchema* schema = nullptr) {
    spec.binary = bin.install(find_harness_descriptor(id)->binary).string();
    bin.set_script(turns_of(answers));
    spec.prompt = "say ok";
    spec.descriptor = find_harness_descriptor(id);
    spec.native_schema = spec.descriptor->native_schema;
    spec.output_format = format;
    HarnessCommand command = compose_harness_command(
        spec, schema ? std::optional<std::string_view>(schema->text) : std::nullopt);
    job.argv = command.argv;
    job.stdin_bytes = command.stdin_payload;
    job.env = bin.child_env();
  }

  // The arguments of every call so far, joined by blanks.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const base::Json& record : bin.records(spec.descriptor->binary)) {
      std::string line;
      for (const auto& word : record["argv"])
        line += (line.empty() ? "" : " ") + word.get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  // Runs the job through the retry loop, then builds the result from the last output together with
  // the run count and what earlier runs left. The two limits are separate: one is for answers that
  // miss the schema, the other for overloads.
  RunResult run(const CompiledSchema* schema, std::uint32_t schema_max_retries = 2,
                std::uint32_t overload_max = 2) {
    JobRetryPolicy policy;
    policy.schema = schema;
    policy.schema_max_retries = schema_max_retries;
    policy.server_overloaded_max_retries = overload_max;
    // Waits are noted instead of slept, so the tests stay quick and can compare the exact backoff.
    policy.sleep = [this](std::chrono::milliseconds ms) { slept.push_back(ms); };
    JobRun done = run_job_with_retries(job, spec, policy, {});
    RunnableJob runnable{spec.binary,     spec.prompt, std::nullopt,
                         spec.descriptor, 0,           spec.output_format};
    return build_job_result(runnable, job, done.output, schema, done.runs, done.earlier);
  }
};

// The schema wants an object with a boolean `ok`. So {"ok": "maybe"} can be read as JSON but fails
// validation, which is a different failure from an answer without any JSON.
CompiledSchema ok_schema() {
  return *compile_answer_schema(
      R"({"type":"object","required":["ok"],"properties":{"ok":{"type":"boolean"}}})");
}

TEST(StandinTurn, ARunResultCarriesEveryPartOfTheTurn) {
  StandinTurn turn(
      "claude-code", OutputFormat::StreamJson,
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
  // Without a schema the attempt count stays unset rather than 1, although the turn ran once.
  EXPECT_FALSE(result.schema_attempts);
}

TEST(StandinTurn, AnInvalidAnswerIsReaskedUpToTheLimit) {
  const CompiledSchema schema = ok_schema();
  // The answers fail in two ways before one passes: no JSON at all, then JSON with a string where
  // a boolean is required, then a valid object. How far a run gets through them depends on its
  // retry limit.
  const std::vector<Answer> answers = {
      {"I cannot say"}, {R"({"ok": "maybe"})"}, {R"({"ok": true})"}};
  {
    StandinTurn turn("qwen", OutputFormat::Text, answers, &schema);
    RunResult result = turn.run(&schema, 2);
    EXPECT_EQ(result.schema_attempts, 3u);
    EXPECT_EQ(result.schema_valid, true);
    EXPECT_EQ(result.structured, base::Json::parse(R"({"ok":true})"));
    const auto calls = turn.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Only a re-ask quotes the previous answer and its validation errors; the first call must
    // carry the plain prompt.
    EXPECT_EQ(calls[0].find("Previous response"), std::string::npos);
    EXPECT_NE(calls[1].find("Previous response: I cannot say -- Validation errors: no JSON "
                            "value could be extracted from the response. Respond again"),
              std::string::npos)
        << calls[1];
  }
  {
    // One retry ends the run on the second answer. Its value is still reported in structured, so a
    // caller must look at schema_valid before using it.
    StandinTurn turn("qwen", OutputFormat::Text, answers, &schema);
    RunResult result = turn.run(&schema, 1);
    EXPECT_EQ(result.schema_attempts, 2u);
    EXPECT_EQ(result.schema_valid, false);
    EXPECT_EQ(result.structured, base::Json::parse(R"({"ok":"maybe"})"));
    EXPECT_TRUE(result.schema_error);
  }
  {
    // A limit of 0 still makes the first call, hence one attempt.
    StandinTurn turn("qwen", OutputFormat::Text, answers, &schema);
    EXPECT_EQ(turn.run(&schema, 0).schema_attempts, 1u);
  }
}

TEST(StandinTurn, FencedAndNativeAnswers) {
  const CompiledSchema schema = ok_schema();
  // The JSON sits in a code fence between lines of prose. It must be found there on the first
  // attempt, without a re-ask.
  StandinTurn fenced("qwen", OutputFormat::Text,
                     {{"Here you go:\n```json\n{\"ok\": true}\n```\nBye.\n"}}, &schema);
  RunResult from_fence = fenced.run(&schema);
  EXPECT_EQ(from_fence.schema_valid, true);
  EXPECT_EQ(from_fence.schema_attempts, 1u);

  // The plain result text is "done", which is no JSON, so the value can only come from
  // structured_output. The false in it also shows that validity is about the shape and not about
  // what `ok` says.
  StandinTurn native("claude-code", OutputFormat::Json,
                     {{R"({"type":"result","result":"done","structured_output":{"ok":false}})"}},
                     &schema);
  RunResult from_native = native.run(&schema);
  EXPECT_EQ(from_native.schema_valid, true);
  EXPECT_EQ(from_native.structured, base::Json::parse(R"({"ok":false})"));
  const auto calls = native.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(schema.text), std::string::npos);  // the schema went by flag
}

TEST(StandinTurn, AnOverloadWithoutWorkIsRerunWithBackoff) {
  const std::string overloaded =
      R"({"type":"turn.failed","error":{"message":"busy","codex_error_info":"server_overloaded"}})";
  // No schema is in play, so the two reruns come from the overload limit alone. The third answer
  // has the default exit of 0, which lets the turn end as Ok.
  StandinTurn turn(
      "codex", OutputFormat::Json,
      {{overloaded, 1},
       {overloaded, 1},
       {R"({"type":"item.completed","item":{"type":"agent_message","text":"fine"}})"}});
  RunResult result = turn.run(nullptr, 2, 2);
  EXPECT_EQ(turn.calls().size(), 3u);
  EXPECT_EQ(result.status, TurnStatus::Ok);
  EXPECT_EQ(turn.slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100),
                                                                std::chrono::milliseconds(200)}));
  // Doubling on from 100 and 200 would give at least 1600 by this step, so the expected 1000 pins
  // a ceiling on the wait.
  EXPECT_EQ(overload_backoff(5), std::chrono::milliseconds(1000));
}

// Processes still running (not zombies) in a process group, from /proc.
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only directories named by digits alone are processes; /proc holds other entries too.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read, so a stat file that can't be read is
    // passed over.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold blanks or a `)`, so the fields
    // are counted from the last one. For `42 (a) b) S 1 40` the rest is `S 1 40`: state S, parent
    // 1, group 40.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A zombie has already ended and only waits to be reaped, so it does not count as running.
    if (pgrp == group && state != "Z") out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Changes nothing about the spawn and only notes the child's pid. The test then uses that pid as a
// group id, which relies on the child leading its own process group.
class PidHook : public base::SpawnHook {
 public:
  pid_t pid = 0;
  base::FsResult<void> prepare(base::ChildSpec&, const base::SpawnContext&) override { return {}; }
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess& child,
                                                   const base::SpawnContext&) override {
    pid = child.pid();
    return std::nullopt;
  }
};

// No process of a turn outlives it: a harness that ignores SIGTERM and leaves a sleeping
// grandchild is gone, group and all, when its deadline ends the turn. The harness is a shell
// script, ready in a moment even on a loaded machine, where a sanitizer-built stand-in could
// still be starting when the deadline came.
TEST(StandinTurn, NoProcessOfATurnOutlivesItsDeadline) {
  base::testing::TempDir dir("standin-deadline");
  const auto program = dir.path() / "codex";
  // An ignored signal stays ignored across fork and exec, so both sleeps ignore SIGTERM as well
  // and only a kill that can't be ignored ends them early. The exec puts the second sleep in the
  // shell's place under the same pid, while the first is left as its child.
  base::testing::write_file_text(program,
                                 "#!/bin/sh\ntrap '' TERM\nsleep 120 &\necho working\n"
                                 "exec sleep 120\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  TurnJob job;
  job.argv = {program.string(), "exec", "hi"};
  job.timeout = std::chrono::milliseconds(3000);
  PidHook hook;
  const auto start = std::chrono::steady_clock::now();
  ChildTurnOutput out = run_child_turn(job, TurnContext{nullptr, &hook});
  // Far below the harness's own two minutes: the deadline ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(out.status, TurnStatus::Timeout);
  // What was printed before the deadline is kept, though the turn itself timed out.
  EXPECT_EQ(out.stdout_text, "working\n");
  // A pid still at 0 would mean the hook was never called, and the search below would then look at
  // the wrong group.
  ASSERT_GT(hook.pid, 0);
  // The group's processes are killed at once; /proc may show them a moment longer.
  std::vector<pid_t> left = live_members(hook.pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until the group is empty and gives up after 30 seconds, so a survivor fails the test
  // instead of hanging it.
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = live_members(hook.pid);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the turn survived";
}

TEST(StandinTurn, AScriptWhoseInterpreterIsMissingIsASpawnError) {
  testing::MockHarnessBin bin;
  const auto program = bin.install_missing_interpreter("qwen");
  TurnJob job;
  job.argv = {program.string(), "-p", "hi"};
  ChildTurnOutput out = run_child_turn(job, {});
  // The script file itself exists. On exec the system reports a missing interpreter with the same
  // error as a missing file, so the message names the script with os error 2.
  EXPECT_EQ(out.status, TurnStatus::SpawnError);
  EXPECT_EQ(out.error,
            spawn_error_message(program.string(), "No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace bridlewick
