#include "driver/domain/runner/turn_result.hpp"

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/testdata.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/run_failure_summary.hpp"
#include "driver/domain/runner/structured_output.hpp"
#include "driver/testing/recordings.hpp"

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

// What claude printed for an interrupted turn, read as the turn's result: its text is the cut
// answer of its aborted assistant line, never the "[Request interrupted by user]" marker it
// prints after it, and its tokens are what it counted per model for the turn, which its cost
// counts too: its result line's `usage` says 0 for a part stopped mid-answer, and only the first
// model step's for one stopped in its second. A redirected turn adds up its parts.
TEST(TurnResult, AnInterruptedClaudeTurnKeepsItsCutWordsAndWhatItSpent) {
  const struct {
    const char* recording;
    const char* text;
    Usage usage;
  } cases[] = {
      {"claude-code/stream-json-interrupted-mid-answer.jsonl",
       "The first part of the answer, cut here", Usage{1011, 13, 0, 0, 0.004304}},
      {"claude-code/stream-json-interrupted-second-step.jsonl",
       "The first part of the answer, cut here", Usage{1023, 20, 0, 0, 0.004492}},
      {"claude-code/stream-json-interrupted-then-redirected.jsonl", "hi",
       Usage{1023, 20, 0, 0, 0.004492}},
  };
  for (const auto& c : cases) {
    const RunResult result = build(
        "claude-code", output_of(TurnStatus::Nonzero, 1, testing::read_recording(c.recording)),
        OutputFormat::StreamJson);
    EXPECT_EQ(result.text, c.text) << c.recording;
    EXPECT_EQ(result.usage, c.usage) << c.recording;
  }
}

// A failure its texts suggested, on a turn that then answered: a clean exit that did work
// clears it.
TEST(TurnResult, SuccessOverridesAClassificationOnlyForATurnThatDidWork) {
  const std::string retried =
      "{\"type\":\"assistant\",\"is_error\":true,\"result\":\"rate limit exceeded\"}\n"
      "{\"type\":\"result\",\"result\":\"done\",\"usage\":{\"input_tokens\":12,\"output_"
      "tokens\":3}}";
  RunResult ok =
      build("claude-code", output_of(TurnStatus::Ok, 0, retried), OutputFormat::StreamJson);
  EXPECT_EQ(ok.status, TurnStatus::Ok);
  EXPECT_FALSE(ok.failure_kind);
  EXPECT_FALSE(ok.work);
  EXPECT_EQ(ok.text, "done");
  EXPECT_EQ(ok.usage.input_tokens, 12u);

  RunResult failed =
      build("claude-code", output_of(TurnStatus::Nonzero, 1, retried), OutputFormat::StreamJson);
  EXPECT_EQ(failed.failure_kind, FailureKind::RateLimit);
  EXPECT_EQ(failed.failure_kind_source, "stdout");
}

// A turn whose last result line says it is an error failed, whatever its exit code: its words are
// no answer but its error, and they name its cause only when they say one.
TEST(TurnResult, AResultLineThatSaysItFailedFailsTheTurn) {
  const struct {
    const char* name;
    std::string stdout_text;
    std::optional<FailureKind> kind;
    std::optional<std::string> error;
  } cases[] = {
      {"error_during_execution with a result",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"The tool crashed","session_id":"s1"})",
       std::nullopt, "harness `claude-code` reported that its turn failed: The tool crashed"},
      {"error_during_execution without one",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"session_id":"s1","usage":{"input_tokens":3,"output_tokens":0}})",
       std::nullopt,
       "harness `claude-code` reported that its turn failed (`error_during_execution`) and said "
       "nothing more"},
      {"success that is an error",
       R"({"type":"result","subtype":"success","is_error":true,"result":"Something went wrong","session_id":"e401-4290"})",
       std::nullopt, "harness `claude-code` reported that its turn failed: Something went wrong"},
      {"max turns",
       R"({"type":"result","subtype":"error_max_turns","is_error":true,"num_turns":2,"session_id":"s1"})",
       std::nullopt,
       "harness `claude-code` reported that its turn failed (`error_max_turns`) and said nothing "
       "more"},
      {"an API error 500",
       R"({"type":"result","subtype":"success","is_error":true,"terminal_reason":"api_error","api_error_status":500,"result":"API Error: 500 Internal server error. If it persists, check your inference gateway (127.0.0.1:40203).","session_id":"s1"})",
       std::nullopt,
       "harness `claude-code` reported that its turn failed: API Error: 500 Internal server error. "
       "If it persists, check your inference gateway (127.0.0.1:40203)."},
      {"words that name a cause",
       R"({"type":"result","is_error":true,"result":"rate limit exceeded","usage":{"input_tokens":12,"output_tokens":3}})",
       FailureKind::RateLimit,
       "harness `claude-code` reported that its turn failed: rate limit exceeded"},
      {"the failure said again as the tool's own message",
       "{\"type\":\"assistant\",\"message\":{\"model\":\"<synthetic>\",\"content\":[{\"type\":"
       "\"text\",\"text\":\"Not logged in \u00b7 Please run /login\"}]}}\n"
       "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":true,\"terminal_reason\":"
       "\"api_error\",\"result\":\"Not logged in \u00b7 Please run /login\"}",
       FailureKind::Auth,
       "harness `claude-code` reported that its turn failed: Not logged in \u00b7 Please run "
       "/login"},
  };
  for (const auto& c : cases) {
    for (int exit_code : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", exit " + std::to_string(exit_code));
      const TurnStatus status = exit_code == 0 ? TurnStatus::Ok : TurnStatus::Nonzero;
      for (OutputFormat format : {OutputFormat::Json, OutputFormat::StreamJson}) {
        RunResult result =
            build("claude-code", output_of(status, exit_code, c.stdout_text), format);
        EXPECT_EQ(result.status, TurnStatus::Nonzero);
        EXPECT_EQ(result.exit_code, exit_code);
        EXPECT_FALSE(result.text) << *result.text;
        EXPECT_EQ(result.failure_kind, c.kind);
        EXPECT_EQ(result.error, c.error);
      }
    }
  }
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
  RunResult ok =
      build("claude-code", output_of(TurnStatus::Ok, 0, R"({"type":"result","result":"done"})"),
            OutputFormat::StreamJson);
  EXPECT_EQ(ok.status, TurnStatus::Ok);
  EXPECT_FALSE(ok.work);
}

// Claude Code answers a spent overload with its own error text as the result: that text is no
// answer, so the turn stays rerunnable and a chain falls through; an answer of the agent counts.
TEST(TurnResult, ClaudesOverloadErrorTextIsNoWork) {
  const std::string overloaded =
      R"({"type":"result","is_error":true,"api_error_status":529,"result":"API Error: 529 Overloaded. This is a server-side issue, usually temporary \u2014 try again in a moment.","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0}})";
  const std::string answered =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Half of the answer"}]}})"
      "\n" +
      overloaded;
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

// On a session whose CLI reports running totals, the total the session had already reached is
// no work of this turn: a failed turn that added nothing did no work, while a total whose share
// cannot be told is taken for work. A result that says the turn failed keeps the cause it names
// whatever the session billed. A turn's work is every run's: an earlier run that billed makes a
// failed last one done.
TEST(TurnResult, WorkIsWhatTheTurnItselfSpent) {
  const std::string rate_limited =
      R"({"type":"result","is_error":true,"result":"rate limit exceeded","session_id":"c","total_cost_usd":0.5,"usage":{"input_tokens":0,"output_tokens":0}})";
  const std::string codex_failed =
      R"({"type":"thread.started","thread_id":"th"})"
      "\n"
      R"({"type":"turn.completed","usage":{"input_tokens":100,"output_tokens":10}})";
  const struct Case {
    const char* name;
    const char* harness;
    std::string stdout_text;
    int exit_code;
    TurnSpend before;
    std::optional<FailureKind> kind;
    std::optional<WorkDone> work;
  } cases[] = {
      {"claude-code on a new session", "claude-code", rate_limited, 0, TurnSpend(),
       FailureKind::RateLimit, std::nullopt},
      {"claude-code repeating its session's cost", "claude-code", rate_limited, 0,
       TurnSpend(SessionStart::continuing(Usage{.cost_usd = 0.5})), FailureKind::RateLimit,
       std::nullopt},
      {"claude-code on a session of unknown totals", "claude-code", rate_limited, 0,
       TurnSpend(SessionStart::continuing(std::nullopt)), FailureKind::RateLimit, std::nullopt},
      {"codex repeating its thread's tokens", "codex", codex_failed, 3,
       TurnSpend(SessionStart::continuing(Usage{.input_tokens = 100, .output_tokens = 10})),
       std::nullopt, WorkDone::None},
      {"codex adding to its thread's tokens", "codex", codex_failed, 3,
       TurnSpend(SessionStart::continuing(Usage{.input_tokens = 50, .output_tokens = 5})),
       std::nullopt, WorkDone::Done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TurnStatus status = c.exit_code == 0 ? TurnStatus::Ok : TurnStatus::Nonzero;
    const RunResult result = build_turn_result(
        *find_harness_descriptor(c.harness), c.harness, {c.harness}, "p", std::nullopt,
        OutputFormat::Json, output_of(status, c.exit_code, c.stdout_text), nullptr, 1, c.before);
    EXPECT_EQ(result.failure_kind, c.kind);
    EXPECT_EQ(result.work, c.work);
  }

  // An earlier re-ask billed; the last run failed having spent nothing.
  TurnSpend earlier;
  earlier.add_run("codex", RunSpend{Usage{.input_tokens = 100, .output_tokens = 10}, "t1", 40});
  const RunResult last = build_turn_result(
      *find_harness_descriptor("codex"), "codex", {"codex"}, "p", std::nullopt, OutputFormat::Json,
      output_of(TurnStatus::Nonzero, 3, ""), nullptr, 2, earlier);
  EXPECT_EQ(last.work, WorkDone::Done);
  EXPECT_EQ(last.usage.input_tokens, 100u);
  EXPECT_EQ(last.attempts, 2u);
  EXPECT_EQ(last.duration_ms, static_cast<unsigned __int128>(1373));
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
  RunResult ok = build(
      "codex",
      output_of(
          TurnStatus::Ok, 0,
          R"({"type":"item.completed","item":{"id":"i0","type":"agent_message","text":"done"}})"),
      OutputFormat::Json);
  EXPECT_EQ(ok.status, TurnStatus::Ok);
  EXPECT_FALSE(ok.telemetry);
}

// The same output as a turn read as it ran leaves it: each line, with its line feed, fed to the
// harness's reader for the format, and the reading kept beside the captured text.
ChildTurnOutput read_as_it_ran(ChildTurnOutput output, std::string_view id, OutputFormat format) {
  TurnOutputReader reader =
      turn_output_reader_for(*find_harness_descriptor(id), format, {},
                             output.protocol_stdout ? StdoutKind::Protocol : StdoutKind::Printed);
  const std::string_view text = output.stdout_text;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    reader.feed(text.substr(pos, end - pos), 0, output.started_at);
    pos = end;
  }
  output.reading = std::make_shared<TurnOutputReading>(reader.finish(text, true));
  return output;
}

// A json or stream-json turn that exits 0 having printed not one JSON object or array answered
// nothing: it is a failed turn (status nonzero, its exit code 0 kept), classified from its texts
// as a failed exit is, else failing with a sentence that quotes what it printed; so is a text
// turn that printed only white space. Output with any structure, a text turn's words and a failed
// exit are read as they always were. Every case is read both from the captured text and as the
// turn ran.
TEST(TurnResult, AStructuredTurnThatPrintedNoAnswerFailed) {
  const std::string login = "Error: not logged in. Run claude login.\n";
  struct Case {
    const char* name;
    const char* harness;
    OutputFormat format;
    int exit_code;
    std::string stdout_text;
    std::string stderr_text;
    TurnStatus status;
    std::optional<FailureKind> kind;
    std::optional<std::string> kind_source;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"the login line in stream-json", "claude-code", OutputFormat::StreamJson, 0, login, "",
       TurnStatus::Nonzero, FailureKind::Auth, "stdout",
       "harness `claude-code` failed: Error: not logged in. Run claude login."},
      {"the login line in json", "claude-code", OutputFormat::Json, 0, login, "",
       TurnStatus::Nonzero, FailureKind::Auth, "stdout",
       "harness `claude-code` failed: Error: not logged in. Run claude login."},
      {"the login line on stderr alone", "claude-code", OutputFormat::StreamJson, 0, "", login,
       TurnStatus::Nonzero, FailureKind::Auth, "stderr",
       "harness `claude-code` failed: Error: not logged in. Run claude login."},
      {"the CLI's own login line", "claude-code", OutputFormat::StreamJson, 0,
       "Not logged in \u00b7 Please run /login\n", "", TurnStatus::Nonzero, FailureKind::Auth,
       "stdout", "harness `claude-code` failed: Not logged in \u00b7 Please run /login"},
      {"nothing at all", "claude-code", OutputFormat::StreamJson, 0, "", "", TurnStatus::Nonzero,
       std::nullopt, std::nullopt,
       "harness `claude-code` printed no answer: its stream-json output held no JSON object or "
       "array, though it exited 0; it printed nothing"},
      // The login rule is claude-code's; no other harness's texts name the cause.
      {"a line no rule places", "codex", OutputFormat::Json, 0, "\n  " + login, "",
       TurnStatus::Nonzero, std::nullopt, std::nullopt,
       "harness `codex` printed no answer: its json output held no JSON object or array, though "
       "it exited 0; it printed on stdout: Error: not logged in. Run claude login."},
      {"lone JSON scalars and a warning", "claude-code", OutputFormat::StreamJson, 0, "404\nnull\n",
       "warning: no tty\n", TurnStatus::Nonzero, std::nullopt, std::nullopt,
       "harness `claude-code` printed no answer: its stream-json output held no JSON object or "
       "array, though it exited 0; it printed on stdout: 404\nnull; on stderr: warning: no tty"},
      {"an answer", "claude-code", OutputFormat::StreamJson, 0,
       R"({"type":"result","result":"done","session_id":"s1"})", "", TurnStatus::Ok, std::nullopt,
       std::nullopt, std::nullopt},
      {"an object that carries no answer", "claude-code", OutputFormat::StreamJson, 0,
       "Loading...\n{\"type\":\"system\",\"subtype\":\"init\"}\n", "", TurnStatus::Ok, std::nullopt,
       std::nullopt, std::nullopt},
      {"the login line in text format", "claude-code", OutputFormat::Text, 0, login, "",
       TurnStatus::Ok, std::nullopt, std::nullopt, std::nullopt},
      {"nothing in text format", "claude-code", OutputFormat::Text, 0, "", "", TurnStatus::Nonzero,
       std::nullopt, std::nullopt,
       "harness `claude-code` printed no answer: its text output was empty, though it exited 0; "
       "it printed nothing"},
      {"white space in text format", "qwen", OutputFormat::Text, 0, "\n \n", "warning: no tty\n",
       TurnStatus::Nonzero, std::nullopt, std::nullopt,
       "harness `qwen` printed no answer: its text output was empty, though it exited 0; it "
       "printed on stderr: warning: no tty"},
      {"nothing and exit 1", "claude-code", OutputFormat::StreamJson, 1, "", "",
       TurnStatus::Nonzero, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const TurnStatus ended = c.exit_code == 0 ? TurnStatus::Ok : TurnStatus::Nonzero;
    ChildTurnOutput captured = output_of(ended, c.exit_code, c.stdout_text);
    captured.stderr_text = c.stderr_text;
    for (const ChildTurnOutput& output :
         {captured, read_as_it_ran(captured, c.harness, c.format)}) {
      SCOPED_TRACE(std::string(c.name) + (output.reading ? ", read as it ran" : ", captured"));
      const RunResult result = build(c.harness, output, c.format);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.exit_code, c.exit_code);
      EXPECT_EQ(result.failure_kind, c.kind);
      EXPECT_EQ(result.failure_kind_source, c.kind_source);
      EXPECT_EQ(result.error, c.error);
      if (c.status == TurnStatus::Nonzero && !c.kind) {
        EXPECT_EQ(result.work, WorkDone::None);
      }
    }
  }
}

// What a turn printed instead of an answer is quoted by its head and its tail, however long.
TEST(TurnResult, TheNoAnswerSentenceQuotesALongOutputBounded) {
  const std::string printed = "first line\n" + std::string(100000, 'x') + "\nlast line\n";
  const RunResult result =
      build("claude-code", output_of(TurnStatus::Ok, 0, printed), OutputFormat::Json);
  ASSERT_TRUE(result.error);
  const std::string& error = *result.error;
  EXPECT_EQ(error.rfind("harness `claude-code` printed no answer: its json output held no JSON "
                        "object or array, though it exited 0; it printed on stdout: first line\n",
                        0),
            0u)
      << error;
  EXPECT_NE(error.find("byte(s) of output left out here]"), std::string::npos);
  EXPECT_TRUE(error.ends_with("x\nlast line")) << error;
  EXPECT_LT(error.size(), 1300u);
}

// The real CLIs' failures as they print them, each exiting 1: the cause is classified from what
// the CLI says, and what the turn says of its failure is the CLI's own sentence, never its raw
// output (the stream-json files open with a 4 KB init line).
TEST(TurnResult, TheRealClisFailuresAreClassifiedAndSaidInTheirOwnSentence) {
  std::filesystem::path samples;
  TESSALOOM_TESTDATA(samples, ::base::testing::TestdataSuite::harness_output);
  const struct {
    const char* file;
    const char* harness;
    OutputFormat format;
    FailureKind kind;
    const char* sentence;
  } cases[] = {
      {"claude-code/local/stream-json-verbose-not-logged-in.jsonl", "claude-code",
       OutputFormat::StreamJson, FailureKind::Auth, "Not logged in \u00b7 Please run /login"},
      {"claude-code/local/json-not-logged-in.json", "claude-code", OutputFormat::Json,
       FailureKind::Auth, "Not logged in \u00b7 Please run /login"},
      {"claude-code/local/text-not-logged-in.txt", "claude-code", OutputFormat::Text,
       FailureKind::Auth, "harness `claude-code` exited 1: Not logged in \u00b7 Please run /login"},
      {"claude-code/local/stream-json-http-401.jsonl", "claude-code", OutputFormat::StreamJson,
       FailureKind::Auth, "Invalid API key \u00b7 Fix external API key"},
      {"claude-code/local/stream-json-http-429.jsonl", "claude-code", OutputFormat::StreamJson,
       FailureKind::RateLimit,
       "API Error: Request rejected (429) \u00b7 This request would exceed your account's rate "
       "limit. Please try again later."},
      {"claude-code/local/stream-json-http-529.jsonl", "claude-code", OutputFormat::StreamJson,
       FailureKind::ServerOverloaded,
       "API Error: 529 Overloaded. This is a server-side issue, usually temporary \u2014 try again "
       "in a moment. If it persists, check your inference gateway (127.0.0.1:8766)."},
      {"codex/local/exec-json-usage-limit-429.jsonl", "codex", OutputFormat::Json,
       FailureKind::Quota,
       "You\u2019ve hit your usage limit. Visit https://chatgpt.com/settings/usage to purchase "
       "more "
       "credits or try again at Jan 1st, 2024 12:00 AM."},
  };
  for (const auto& c : cases) {
    const ChildTurnOutput captured =
        output_of(TurnStatus::Nonzero, 1, ::base::testing::read_file_text(samples / c.file));
    for (const ChildTurnOutput& output :
         {captured, read_as_it_ran(captured, c.harness, c.format)}) {
      SCOPED_TRACE(std::string(c.file) + (output.reading ? ", read as it ran" : ", captured"));
      const RunResult result = build(c.harness, output, c.format);
      EXPECT_EQ(result.failure_kind, c.kind);
      EXPECT_EQ(result_failure_text(result), c.sentence);
    }
  }
}

// In the text format the answer is text: a line of it that parses as JSON is the agent's words,
// never the tool's usage, session, events or ending. A controlled turn's output is its protocol's
// JSON lines, read as such whatever format the turn was asked for.
TEST(TurnResult, ATextAnswerIsReadAsText) {
  const struct {
    const char* name;
    const char* harness;
    std::string stdout_text;
  } answers[] = {
      {"usage and cost", "copilot",
       "Here is the record:\n{\"usage\":{\"input_tokens\":99999},\"total_cost_usd\":3.5}\n"},
      {"a session id", "goose", "Set it so:\n{\"session_id\":\"x\"}\n"},
      {"goose's stream-json failure line", "goose",
       "The last line of that log was\n{\"type\":\"error\",\"error\":\"x\"}\n"},
      {"a result line that says it failed", "claude-code",
       "{\"type\":\"result\",\"is_error\":true,\"result\":\"rate limit exceeded\"}\nis what the "
       "old run printed.\n"},
      {"a tool call", "cursor",
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\","
       "\"name\":\"Bash\",\"input\":{}}]}}\n"},
      {"a deferred call", "claude-code",
       "{\"stop_reason\":\"tool_deferred\",\"deferred_tool_use\":{\"name\":\"Bash\"}}\n"},
  };
  for (const auto& answer : answers) {
    const ChildTurnOutput captured = output_of(TurnStatus::Ok, 0, answer.stdout_text);
    for (const ChildTurnOutput& output :
         {captured, read_as_it_ran(captured, answer.harness, OutputFormat::Text)}) {
      SCOPED_TRACE(std::string(answer.name) + (output.reading ? ", read as it ran" : ", captured"));
      const RunResult result = build(answer.harness, output, OutputFormat::Text);
      EXPECT_EQ(result.status, TurnStatus::Ok);
      EXPECT_EQ(result.text, std::string(base::trim_white_space(answer.stdout_text)));
      EXPECT_EQ(result.text_source, "raw");
      EXPECT_EQ(result.usage, Usage{});
      EXPECT_FALSE(result.usage_source);
      EXPECT_FALSE(result.session_id);
      EXPECT_FALSE(result.events);
      EXPECT_FALSE(result.failure_kind);
      EXPECT_FALSE(result.error);
      EXPECT_FALSE(result.telemetry);
    }
  }
  // The same lines as a controlled turn's protocol are read for what they say.
  ChildTurnOutput protocol = output_of(
      TurnStatus::Ok, 0,
      "{\"method\":\"item/completed\",\"params\":{\"item\":{\"type\":\"commandExecution\","
      "\"id\":\"c1\",\"command\":\"ls\",\"exitCode\":0,\"status\":\"completed\"}}}\n"
      "{\"session_id\":\"s1\",\"usage\":{\"input_tokens\":5}}\n");
  protocol.protocol_stdout = true;
  for (const ChildTurnOutput& output :
       {protocol, read_as_it_ran(protocol, "codex", OutputFormat::Text)}) {
    SCOPED_TRACE(output.reading ? "protocol, read as it ran" : "protocol, captured");
    const RunResult result = build("codex", output, OutputFormat::Text);
    ASSERT_TRUE(result.events);
    EXPECT_EQ(result.events->size(), 1u);
    EXPECT_EQ(result.session_id, "s1");
    EXPECT_EQ(result.usage.input_tokens, 5u);
  }
}

// A usage file the tool wrote is the turn's usage, whatever its text answer holds.
TEST(TurnResult, ATextAnswersJsonNeverHidesTheUsageFile) {
  ChildTurnOutput captured = output_of(
      TurnStatus::Ok, 0, "Done.\n{\"usage\":{\"input_tokens\":99999},\"total_cost_usd\":3.5}\n");
  captured.asked_usage_file = true;
  captured.usage_file_text =
      R"({"modelMetrics":{"claude-sonnet-4.5":{"usage":{"inputTokens":12,"outputTokens":7}}}})";
  for (const ChildTurnOutput& output :
       {captured, read_as_it_ran(captured, "copilot", OutputFormat::Text)}) {
    SCOPED_TRACE(output.reading ? "read as it ran" : "captured");
    const RunResult result = build("copilot", output, OutputFormat::Text);
    EXPECT_EQ(result.usage.input_tokens, 12u);
    EXPECT_EQ(result.usage.output_tokens, 7u);
    EXPECT_FALSE(result.usage.cost_usd);
    EXPECT_EQ(result.usage_source, "usage-file");
  }
}

// A session the driver named for a tool that prints no session id is the session's token, in
// whatever format and whatever the answer says; a turn that failed keeps none.
TEST(TurnResult, TheSessionTheDriverNamedIsTheToken) {
  const HarnessDescriptor& goose = *find_harness_descriptor("goose");
  RunnableJob job;
  job.executable = "goose";
  job.descriptor = &goose;
  job.named_session = "bridlewick-0f0e";
  TurnJob turn;
  turn.argv = {"goose", "run"};
  const struct {
    OutputFormat format;
    std::string stdout_text;
  } rows[] = {
      {OutputFormat::Text, "Noted.\n{\"session_id\":\"x\"}\n"},
      {OutputFormat::StreamJson,
       "{\"type\":\"message\",\"session_id\":\"x\",\"message\":{\"role\":\"assistant\","
       "\"content\":[{\"type\":\"text\",\"text\":\"Noted.\"}]}}\n{\"type\":\"complete\","
       "\"input_tokens\":3,\"output_tokens\":1}\n"},
  };
  for (const auto& row : rows) {
    job.output_format = row.format;
    SCOPED_TRACE(std::string(output_format_name(row.format)));
    const RunResult ok =
        build_job_result(job, turn, output_of(TurnStatus::Ok, 0, row.stdout_text), nullptr, 1);
    EXPECT_EQ(ok.session_id, "bridlewick-0f0e");
    const RunResult failed =
        build_job_result(job, turn, output_of(TurnStatus::Nonzero, 1, row.stdout_text), nullptr, 1);
    EXPECT_FALSE(failed.session_id);
  }
}

// goose's failure words fail its turn only as its whole output: an answer that quotes them is an
// answer, in the text format and where json was asked.
TEST(TurnResult, GoosesFailureWordsOnlyAsItsWholeOutput) {
  const std::string banner =
      "\n    __( O)>  \u25cf new session \u00b7 openai gpt-4o\n   \\____)     20261216_1 \u00b7 "
      "/home/user/proj\n     L L     goose is ready\n";
  const std::string failure =
      "Ran into this error: Rate limit exceeded: Max retries exceeded for rate limit error.\n\n"
      "Please retry if you think this is a transient or recoverable error.\n";
  const std::string quoting =
      "Ran into this error: Rate limit exceeded \u2026 (429) is the log's last line.\n\nThe "
      "client gives up after three retries; I raised the limit to five.\n";
  for (OutputFormat format : {OutputFormat::Text, OutputFormat::Json}) {
    for (const std::string& stdout_text : {failure, banner + failure}) {
      const ChildTurnOutput captured = output_of(TurnStatus::Ok, 0, stdout_text);
      for (const ChildTurnOutput& output : {captured, read_as_it_ran(captured, "goose", format)}) {
        SCOPED_TRACE(std::string(output_format_name(format)) +
                     (output.reading ? ", read as it ran" : ", captured"));
        const RunResult result = build("goose", output, format);
        EXPECT_EQ(result.status, TurnStatus::Nonzero);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.failure_kind, FailureKind::RateLimit);
        EXPECT_FALSE(result.text);
        EXPECT_EQ(result.error,
                  "harness `goose` reported that its turn failed: Rate limit exceeded: Max "
                  "retries exceeded for rate limit error.");
      }
    }
    const ChildTurnOutput captured = output_of(TurnStatus::Ok, 0, quoting);
    const RunResult answered = build("goose", captured, OutputFormat::Text);
    EXPECT_EQ(answered.status, TurnStatus::Ok);
    EXPECT_FALSE(answered.failure_kind);
    EXPECT_EQ(answered.text, std::string(base::trim_white_space(quoting)));
    EXPECT_FALSE(answered.error);
  }
}

// A failed turn whose tool explained itself only in prose carries that prose, bounded, as its
// error, from the stream that said it: copilot's failure above its footer (never a figure of
// the footer as its cause), goose's stop at a guarded call, an unclassified crash.
TEST(TurnResult, AFailedTurnCarriesTheToolsOwnWords) {
  const struct {
    const char* name;
    const char* harness;
    OutputFormat format;
    std::string stdout_text;
    std::string stderr_text;
    std::optional<FailureKind> kind;
    std::optional<std::string> error;
  } rows[] = {
      {"copilot's server error above its footer", "copilot", OutputFormat::Json, "",
       "\nFailed to get response from the AI model; retried 5 times (total retry wait time: 15.12 "
       "seconds) (Request-ID req_mock) Last error: 500 Internal server error\n\n\nChanges    "
       "+401 -2\nDuration   17s\nTokens     \u2191 429 \u2022 \u2193 7\nResume     copilot "
       "--resume=3a038fe0-6d42-401a-9484-e82587b229dc\n",
       std::nullopt,
       "harness `copilot` exited 1: Failed to get response from the AI model; retried 5 times "
       "(total retry wait time: 15.12 seconds) (Request-ID req_mock) Last error: 500 Internal "
       "server error"},
      {"copilot's refused key", "copilot", OutputFormat::Text,
       "\u25cf Request failed due to a transient API error. Retrying...\n",
       "\nAuthentication failed with provider at http://127.0.0.1:37331 (HTTP 401).\n  Check your "
       "COPILOT_PROVIDER_API_KEY, COPILOT_PROVIDER_API_KEY_COMMAND, or "
       "COPILOT_PROVIDER_BEARER_TOKEN.\n\n\nChanges    +0 -0\nDuration   4s\n",
       FailureKind::Auth,
       "harness `copilot` exited 1: Authentication failed with provider at http://127.0.0.1:37331 "
       "(HTTP 401).\n  Check your COPILOT_PROVIDER_API_KEY, COPILOT_PROVIDER_API_KEY_COMMAND, or "
       "COPILOT_PROVIDER_BEARER_TOKEN."},
      {"copilot's failure line of its footer's shape, above its footer", "copilot",
       OutputFormat::Text, "",
       "\nRate limit exceeded  try again in 20 seconds\n\n\nChanges    +0 -0\nDuration   "
       "3s\nResume     copilot --resume=77d7dcda-5515-4c09-a2f4-e6ecad1f8a52\n",
       FailureKind::RateLimit,
       "harness `copilot` exited 1: Rate limit exceeded  try again in 20 seconds"},
      {"goose stopped at a guarded call", "goose", OutputFormat::StreamJson,
       "{\"type\":\"message\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":"
       "\"toolRequest\",\"id\":\"t1\"}]}}\n",
       "Error: Tool approval required in non-interactive mode with GooseMode::approve. This is "
       "an invalid configuration \u2014 Approve/SmartApprove modes require an interactive "
       "terminal. Use GooseMode::Auto for headless sessions.\n",
       FailureKind::ModelMismatch,
       "harness `goose` exited 1: Error: Tool approval required in non-interactive mode with "
       "GooseMode::approve. This is an invalid configuration \u2014 Approve/SmartApprove modes "
       "require an interactive terminal. Use GooseMode::Auto for headless sessions."},
      {"a crash that names no cause", "qwen", OutputFormat::StreamJson, "",
       "node:internal/modules/cjs/loader:1228\n  throw err;\n\nError: Cannot find module 'x'\n    "
       "at Module._resolveFilename\n",
       std::nullopt,
       "harness `qwen` exited 1: Error: Cannot find module 'x'\n    at Module._resolveFilename"},
      {"a JSON output's own failure words win", "codex", OutputFormat::Json,
       "{\"type\":\"turn.failed\",\"error\":{\"message\":\"unexpected status 401 "
       "Unauthorized\"}}\n",
       "warning: something else\n", FailureKind::Auth,
       "harness `codex` reported that its turn failed: unexpected status 401 Unauthorized"},
      {"silence", "qwen", OutputFormat::StreamJson, "", "", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    ChildTurnOutput captured = output_of(TurnStatus::Nonzero, 1, row.stdout_text);
    captured.stderr_text = row.stderr_text;
    for (const ChildTurnOutput& output :
         {captured, read_as_it_ran(captured, row.harness, row.format)}) {
      SCOPED_TRACE(std::string(row.name) + (output.reading ? ", read as it ran" : ", captured"));
      const RunResult result = build(row.harness, output, row.format);
      EXPECT_EQ(result.status, TurnStatus::Nonzero);
      EXPECT_EQ(result.failure_kind, row.kind);
      EXPECT_EQ(result.error, row.error);
    }
  }
}

}  // namespace
}  // namespace bridlewick
