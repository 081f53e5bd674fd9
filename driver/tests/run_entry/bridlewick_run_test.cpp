// The `bridlewick run` executable end to end against the stand-in harnesses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/child_process.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/testdata.hpp"
#include "base/text/utf8.hpp"
#include "driver/io/control/interrupt_command.hpp"
#include "driver/testing/dir_modes.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

using base::Json;
namespace fs = std::filesystem;

// Waits up to a minute (a loaded machine starts a sanitizer-built program slowly) for `ready`;
// whether it came.
bool eventually(const std::function<bool()>& ready) {
  // The steady clock keeps the limit right if the system time is changed while waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The condition is asked before the deadline is looked at, so it is tried at least once, and
  // once more after the last sleep.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether `signal` was sent to the process and not yet taken by it. Two signals of one kind sent
// while the first still waits are one signal to the process.
bool signal_pending(pid_t pid, int signal) {
  // Linux reports pending signals in two hexadecimal masks: `SigPnd` for the thread and `ShdPnd`
  // for the whole process. A signal sent with `kill` waits in the second; both are read so that
  // neither place is missed.
  const std::string status =
      base::testing::read_file_text("/proc/" + std::to_string(pid) + "/status");
  // Signal numbers start at 1 and mask bits at 0. SIGINT is 2, so its bit is 1 << 1, the value
  // 0x2.
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  // The leading newline ties the match to the start of a line, and the tab puts `start` on the
  // first digit of the mask.
  for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    const std::size_t at = status.find(field);
    // A field that cannot be found counts as still pending, so a caller polling for the signal to
    // be taken keeps waiting instead of going on without proof.
    if (at == std::string::npos) return true;
    const std::size_t start = at + std::string_view(field).size();
    if ((std::stoull(status.substr(start, 16), nullptr, 16) & bit) != 0) return true;
  }
  return false;
}

class BridlewickRun : public ::testing::Test {
 protected:
  // Three harnesses are installed for every test. goose is left out, and the chain test relies on
  // that to see a harness that is not installed.
  void SetUp() override {
    bin_.install("claude");
    bin_.install("codex");
    bin_.install("qwen");
    // `spec` starts the driver in this folder, so it has to exist before the first child is
    // spawned.
    fs::create_directories(home_.path() / "work");
  }

  base::ChildSpec spec(std::vector<std::string> args) const {
    base::ChildSpec s;
    s.program = testing::bridlewick_executable();
    s.args = std::move(args);
    s.env_add = bin_.child_env();
    // Home, state and configuration all point into the temporary folder, so sessions and history
    // written by a test do not land in the real home of whoever runs it.
    s.env_add.emplace_back("HOME", home_.path().string());
    s.env_add.emplace_back("XDG_STATE_HOME", (home_.path() / "state").string());
    s.env_add.emplace_back("XDG_CONFIG_HOME", (home_.path() / "config").string());
    // These would otherwise be inherited from the shell that runs the tests and could change which
    // harnesses, mode or output the driver picks.
    s.env_remove = {"BRIDLEWICK_HARNESSES", "BRIDLEWICK_HISTORY", "BRIDLEWICK_STREAM",
                    "BRIDLEWICK_CONFIG", "BRIDLEWICK_RUN_MODE"};
    s.cwd = home_.path() / "work";
    return s;
  }

  // Runs the driver to its end, with a limit of 60 seconds. A driver that could not be run is
  // recorded as a failure, but the test goes on with an empty result, so callers assert on the
  // exit status before they trust the output.
  base::CapturedRun run(std::vector<std::string> args,
                        std::optional<std::string_view> input = std::nullopt) const {
    base::ChildSpec s = spec(std::move(args));
    // Standard input becomes a pipe only when there is text to send; otherwise the mode that
    // `ChildSpec` starts with is kept.
    if (input) s.stdin_mode = base::ChildStdio::pipe;
    auto ran = base::run_captured(std::move(s), input, std::chrono::seconds(60));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().text);
    return ran ? *ran : base::CapturedRun{};
  }

  // Everything a started child writes to its standard output until it closes it.
  static std::string read_to_end(base::ChildProcess& child) {
    // Call this before `wait`: a child whose output fills the pipe blocks until someone reads it,
    // and waiting first would then hang both sides. A failed read ends the loop just as end of
    // file does, and what was read so far is returned.
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.stdout_pipe().get(), buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The whole of standard output must be one JSON object, so this suits plain runs but not
  // streamed ones, which print several lines. On a parse failure it records the output and returns
  // an empty object.
  static Json report_of(const base::CapturedRun& ran) {
    auto value = base::parse_json(ran.stdout_bytes);
    EXPECT_TRUE(value && value->is_object()) << ran.stdout_bytes << ran.stderr_bytes;
    return value ? *value : Json::object();
  }

  // GoogleTest builds a new fixture object for each test, so scripts, start records and the home
  // folder are not carried from one test to the next. Within one test the records add up over all
  // its runs.
  testing::MockHarnessBin bin_;
  base::testing::TempDir home_{"bridlewick-run"};
};

TEST_F(BridlewickRun, MockHarnessAnswersFromItsOwnExecutable) {
  // `--prompt-file -` reads the prompt from standard input, which is why `hi` is passed as the
  // input and expected back as the report's prompt.
  const auto ran = run({"run", "--format", "json", "--compact", "--history", "--prompt-file", "-",
                        "--mock-harness", "claude-code", "--harness", "claude-code"},
                       "hi");
  ASSERT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
  // `--compact` puts the whole report on one line, so the only newline is the one that ends it.
  EXPECT_EQ(std::count(ran.stdout_bytes.begin(), ran.stdout_bytes.end(), '\n'), 1);
  const Json report = report_of(ran);
  ASSERT_EQ(report["results"].size(), 1u);
  const Json& result = report["results"][0];
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["text"], "ok");
  EXPECT_EQ(result["output_format"], "stream-json");
  EXPECT_EQ(result["bin"], testing::bridlewick_executable().string());
  EXPECT_EQ(report["prompt"], "hi");
  EXPECT_TRUE(report["history_file"].is_string());
}

TEST_F(BridlewickRun, ChainFallsThroughAndStopsAtTheFirstStandingResult) {
  // Replaces the working qwen from `SetUp` with one that is found but cannot be started. That
  // gives `spawn-error`, a different reason from goose's `not-installed`.
  bin_.install_missing_interpreter("qwen");
  // Under `programs` the script is keyed by executable name, here `claude`, while the command line
  // and the report use the harness name `claude-code`.
  bin_.set_script(Json::parse(R"({"programs": {"claude": {"turns": [
      {"stdout": ["{\"type\":\"result\",\"result\":\"done\",\"session_id\":\"s1\"}"]}]}}})"));
  // goose is not installed, qwen cannot start, claude answers, codex is never reached.
  const auto ran = run({"run", "--no-config", "--compact", "--prompt", "p", "--harness", "goose",
                        "--harness", "qwen", "--harness", "claude-code", "--harness", "codex"});
  ASSERT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
  const Json report = report_of(ran);
  EXPECT_EQ(report["fallback"]["ran"], "claude-code");
  ASSERT_EQ(report["fallback"]["fell_through"].size(), 2u);
  EXPECT_EQ(report["fallback"]["fell_through"][0]["harness"], "goose");
  EXPECT_EQ(report["fallback"]["fell_through"][0]["reason"], "not-installed");
  EXPECT_EQ(report["fallback"]["fell_through"][1]["reason"], "spawn-error");
  // Harnesses that fell through keep their place in the results: goose, qwen, then claude-code
  // with the answer. codex was not reached and has no entry.
  ASSERT_EQ(report["results"].size(), 3u);
  EXPECT_EQ(report["results"][2]["text"], "done");
  EXPECT_TRUE(bin_.records("codex").empty());
}

// What today's releases of the agent CLIs print where the older forms say the same.
TEST_F(BridlewickRun, CodexCacheWritesReachTheReport) {
  bin_.set_script(Json::parse(R"({"turns": [{"stdout": [
      "{\"type\":\"thread.started\",\"thread_id\":\"th-1\"}",
      "{\"type\":\"item.completed\",\"item\":{\"id\":\"i0\",\"type\":\"agent_message\",\"text\":\"done\"}}",
      "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":2500,\"cached_input_tokens\":2224,\"cache_write_input_tokens\":0,\"output_tokens\":52,\"reasoning_output_tokens\":16}}"
  ]}]})"));
  const auto ran = run({"run", "--no-config", "--compact", "--prompt", "p", "--harness", "codex"});
  ASSERT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
  // The usage is copied out because the report is a temporary that is gone at the end of this
  // statement; a reference into it would dangle.
  const Json usage = report_of(ran)["results"][0]["usage"];
  // The harness's `cached_input_tokens` of 2224 becomes the report's `cache_read_tokens`, and
  // `cache_write_input_tokens` becomes `cache_write_tokens`.
  EXPECT_EQ(usage["cache_read_tokens"], 2224) << usage;
  EXPECT_EQ(usage["cache_write_tokens"], 0) << usage;  // a count, not an absent one
}

TEST_F(BridlewickRun, ClaudeOverloadIsRerunThenFallsThroughTheChain) {
  // The turn calls its subtype `success` yet sets `is_error` and status 529, so the subtype alone
  // must not decide the outcome. The one scripted turn serves both starts of claude, which makes
  // the rerun fail in the same way.
  bin_.set_script(Json::parse(R"({"programs": {
      "claude": {"turns": [{"exit": 1, "stdout": [
          "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":true,\"api_error_status\":529,\"result\":\"API Error: 529 Overloaded. This is a server-side issue, usually temporary \u2014 try again in a moment.\",\"session_id\":\"s1\",\"total_cost_usd\":0,\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}"]}]},
      "codex": {"turns": [{"stdout": [
          "{\"type\":\"item.completed\",\"item\":{\"id\":\"i0\",\"type\":\"agent_message\",\"text\":\"from codex\"}}"]}]}}})"));
  const auto ran =
      run({"run", "--no-config", "--compact", "--prompt", "p", "--harness", "claude-code",
           "--harness", "codex", "--server-overloaded-max-retries", "1"});
  ASSERT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
  const Json report = report_of(ran);
  EXPECT_EQ(report["results"][0]["failure_kind"], "server_overloaded") << report;
  EXPECT_EQ(report["fallback"]["ran"], "codex");
  ASSERT_EQ(report["fallback"]["fell_through"].size(), 1u);
  // The same cause is spelled with underscores as a result's `failure_kind` and with hyphens as a
  // chain's `reason`.
  EXPECT_EQ(report["fallback"]["fell_through"][0]["reason"], "server-overloaded");
  EXPECT_EQ(report["results"].back()["text"], "from codex");
  // One allowed retry means two starts: the first try and one rerun. Only then does the chain move
  // on to codex.
  EXPECT_EQ(bin_.records("claude").size(), 2u);  // the overload rerun applied first
}

TEST_F(BridlewickRun, QwenResumeOfAMissingSessionIsSessionNotFound) {
  // The message is printed on standard error and standard output stays empty, so the failure can
  // be classified from standard error alone; the report says so in `failure_kind_source`.
  bin_.set_script(Json::parse(
      R"({"turns": [{"exit": 1, "stderr": ["No saved session found with ID gone-1"]}]})"));
  const auto ran = run({"run", "--no-config", "--compact", "--prompt", "p", "--harness", "qwen",
                        "--resume", "gone-1"});
  EXPECT_TRUE(ran.status.exited_with(1)) << ran.stderr_bytes;
  const Json result = report_of(ran)["results"][0];
  EXPECT_EQ(result["failure_kind"], "session_not_found") << result;
  EXPECT_EQ(result["failure_kind_source"], "stderr");
}

TEST_F(BridlewickRun, ChainStopsAtAnUnclassifiedFailure) {
  // A script with `turns` at the top level is not tied to one program. Its text and its exit code
  // 3 match no known kind of failure.
  bin_.set_script(Json::parse(R"({"turns": [{"stderr": ["it broke"], "exit": 3}]})"));
  const auto ran = run({"run", "--no-config", "--compact", "--prompt", "p", "--harness", "codex",
                        "--harness", "claude-code"});
  // The driver's exit status is its own: 1 for a failed run, whatever the harness returned. The
  // harness's 3 appears in the line on standard error.
  EXPECT_TRUE(ran.status.exited_with(1)) << ran.stderr_bytes;
  const Json report = report_of(ran);
  EXPECT_EQ(report["fallback"]["ran"], "codex");
  EXPECT_EQ(report["results"].size(), 1u);
  // The chain moves on only for causes it recognises. An unknown failure counts as the result, so
  // the second harness is not started.
  EXPECT_TRUE(bin_.records("claude").empty());
  EXPECT_NE(ran.stderr_bytes.find("bridlewick: fallback harness `codex`"), std::string::npos);
  EXPECT_NE(ran.stderr_bytes.find("(status nonzero, exit 3)"), std::string::npos)
      << ran.stderr_bytes;
}

// An agent CLI that exits 0 having printed no answer in its JSON format failed its turn: the run
// exits 1 with the result's status nonzero beside exit code 0, classified from what it printed
// as a failed exit is. A chain falls through on a missing login and stops at an output no rule
// places, whose result names what the harness printed.
TEST_F(BridlewickRun, ATurnThatPrintedNoAnswerFailsTheRun) {
  const char* login = "Error: not logged in. Run claude login.";
  // One row gives what claude prints, how the driver is called, and what the driver's exit code,
  // report and error line must then be.
  struct Case {
    const char* name;
    const char* line;  // the one line the stand-in claude prints; null: nothing
    bool chain;        // claude-code, then codex, which answers
    bool stream;
    // The exit code of the driver itself. The harness exits 0 in every row.
    int exit;
    const char* failure_kind;
    const char* printed;  // how the first result's error ends; null: it has none
    const char* ran;      // the chain's stop
    const char* summary;  // a part of the run's line on standard error, for a failed run
  };
  // The rows pair two outcomes. The login line is recognised as `auth`, so the turn falls through:
  // alone it leaves `ran` null and the run failed, in a chain codex answers and the run exits 0.
  // Silence or a banner is not recognised, so the chain stops there with `ran` naming claude-code,
  // even when codex stands next in line.
  const Case cases[] = {
      {"the login line", login, false, false, 1, "auth", nullptr, nullptr,
       "failed (claude-code [auth]: Error: not logged in. Run claude login.)"},
      {"the login line, streamed", login, false, true, 1, "auth", nullptr, nullptr,
       "failed (claude-code [auth]: Error: not logged in. Run claude login.)"},
      {"nothing", nullptr, false, false, 1, nullptr, "it printed nothing", "claude-code",
       "(status nonzero, exit 0)"},
      {"nothing, streamed", nullptr, false, true, 1, nullptr, "it printed nothing", "claude-code",
       "(status nonzero, exit 0)"},
      {"the login line in a chain", login, true, false, 0, "auth", nullptr, "codex", nullptr},
      {"a banner in a chain", "Welcome!", true, false, 1, nullptr, "it printed on stdout: Welcome!",
       "claude-code", "(status nonzero, exit 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // codex is given an answer in every row, so a row that expects it not to run would show a
    // wrong start as a good answer instead of a script error.
    Json script = Json::parse(R"({"programs": {"codex": {"turns": [{"stdout": [
        "{\"type\":\"item.completed\",\"item\":{\"id\":\"i0\",\"type\":\"agent_message\",\"text\":\"from codex\"}}"]}]}}})");
    Json claude_stdout = Json::array();
    if (c.line != nullptr) claude_stdout.push_back(c.line);
    script["programs"]["claude"]["turns"] = Json::array({Json{{"stdout", claude_stdout}}});
    bin_.set_script(script);
    // Records add up over the rows, so the starts of this row are counted as the difference from
    // here.
    const std::size_t codex_turns = bin_.records("codex").size();
    std::vector<std::string> args{"run", "--no-config", "--compact",  "--prompt",
                                  "p",   "--harness",   "claude-code"};
    if (c.chain) args.insert(args.end(), {"--harness", "codex"});
    if (c.stream) args.push_back("--stream");
    const auto ran = run(args);
    EXPECT_TRUE(ran.status.exited_with(c.exit)) << ran.stderr_bytes;
    Json report;
    if (c.stream) {
      // The report comes last, after the stream's event envelopes.
      const std::string_view out = base::trim_white_space(ran.stdout_bytes);
      // Trimming first drops the final newline, so the last newline left is the one before the
      // report's line. With a single line there is none, and the whole output is parsed.
      const std::size_t last = out.rfind('\n');
      auto line = base::parse_json(last == std::string_view::npos ? out : out.substr(last + 1));
      ASSERT_TRUE(line && line->is_object()) << ran.stdout_bytes;
      report = (*line)["report"];
    } else {
      report = report_of(ran);
    }
    ASSERT_FALSE(report["results"].empty()) << report;
    const Json& first = report["results"][0];
    EXPECT_EQ(first["harness"], "claude-code");
    EXPECT_EQ(first["status"], "nonzero") << first;
    // The harness did exit 0, and the report keeps that beside `nonzero`: the status judges the
    // turn, the exit code only repeats what the process returned.
    EXPECT_EQ(first["exit_code"], 0);
    // A null kind in the row must appear as JSON null, the mark of an output that no rule places.
    EXPECT_EQ(first["failure_kind"], c.failure_kind ? Json(c.failure_kind) : Json(nullptr));
    if (c.printed == nullptr) {
      EXPECT_TRUE(first["error"].is_null()) << first["error"];
    } else {
      // A streamed run reads the harness's stream-json, a plain one its json.
      EXPECT_EQ(first["error"], std::string("harness `claude-code` printed no answer: its ") +
                                    (c.stream ? "stream-json" : "json") +
                                    " output held no JSON object or array, though it exited 0; " +
                                    c.printed);
    }
    EXPECT_EQ(report["fallback"]["ran"], c.ran ? Json(c.ran) : Json(nullptr)) << report;
    // Exactly one start of codex when the row names it as the stop, and none otherwise, including
    // the banner row where codex was available.
    EXPECT_EQ(bin_.records("codex").size() - codex_turns,
              c.ran && std::string_view(c.ran) == "codex" ? 1u : 0u);
    if (c.summary != nullptr) {
      EXPECT_NE(ran.stderr_bytes.find(c.summary), std::string::npos) << ran.stderr_bytes;
    }
  }
}

// The real CLIs' failures, replayed as they printed them with exit status 1: each turn is
// classified from what the CLI said, the chain falls through it, and the run's line on standard
// error names the cause in the CLI's own sentence rather than quoting its raw output.
TEST_F(BridlewickRun, ARealCliFailureIsNamedInItsOwnSentence) {
  fs::path samples;
  TESSALOOM_TESTDATA(samples, ::base::testing::TestdataSuite::harness_output);
  // `file` is a path below the sample folder, `harness` the driver's name for the CLI and
  // `program` its executable. `kind` and `reason` name one cause in the report's two spellings,
  // such as `rate_limit` and `rate-limit`.
  const struct {
    const char* file;
    const char* harness;
    const char* program;
    const char* format;
    const char* kind;
    const char* reason;
    const char* sentence;
  } cases[] = {
      {"claude-code/local/stream-json-verbose-not-logged-in.jsonl", "claude-code", "claude",
       "stream-json", "auth", "auth", "Not logged in \u00b7 Please run /login"},
      {"claude-code/local/json-not-logged-in.json", "claude-code", "claude", "json", "auth", "auth",
       "Not logged in \u00b7 Please run /login"},
      {"claude-code/local/text-not-logged-in.txt", "claude-code", "claude", "text", "auth", "auth",
       "Not logged in \u00b7 Please run /login"},
      {"claude-code/local/stream-json-http-401.jsonl", "claude-code", "claude", "stream-json",
       "auth", "auth", "Invalid API key \u00b7 Fix external API key"},
      {"claude-code/local/stream-json-http-429.jsonl", "claude-code", "claude", "stream-json",
       "rate_limit", "rate-limit",
       "API Error: Request rejected (429) \u00b7 This request would exceed your account's rate "
       "limit. Please try again later."},
      {"claude-code/local/stream-json-http-529.jsonl", "claude-code", "claude", "stream-json",
       "server_overloaded", "server-overloaded",
       "API Error: 529 Overloaded. This is a server-side issue, usually temporary \u2014 try again "
       "in a moment. If it persists, check your inference gateway (127.0.0.1:8766)."},
      {"codex/local/exec-json-usage-limit-429.jsonl", "codex", "codex", "json", "quota", "quota",
       "You\u2019ve hit your usage limit. Visit https://chatgpt.com/settings/usage to purchase "
       "more "
       "credits or try again at Jan 1st, 2024 12:00 AM."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Json turn{{"stdout_file", (samples / c.file).string()}, {"exit", 1}};
    // The nested braces build `{"programs": {"claude": {"turns": [turn]}}}`, with the row's
    // program as the key.
    bin_.set_script(Json{{"programs", {{c.program, {{"turns", Json::array({turn})}}}}}});
    const auto ran = run({"run", "--no-config", "--compact", "--prompt", "p", "--harness",
                          c.harness, "--output-format", c.format});
    EXPECT_TRUE(ran.status.exited_with(1)) << ran.stderr_bytes;
    const Json report = report_of(ran);
    ASSERT_FALSE(report["results"].empty()) << report;
    EXPECT_EQ(report["results"].back()["failure_kind"], c.kind);
    // Even a single harness is treated as a chain of one. Its recognised failure falls through,
    // nothing is left to try, and the run exits 1.
    ASSERT_EQ(report["fallback"]["fell_through"].size(), 1u) << report["fallback"];
    EXPECT_EQ(report["fallback"]["fell_through"][0]["reason"], c.reason);
    // The whole of standard error is compared, not searched, so one extra line or a piece of raw
    // output fails the test. For the first row the text in brackets is `claude-code [auth]: `
    // followed by the login sentence.
    EXPECT_EQ(ran.stderr_bytes,
              std::string("bridlewick: no selected harness could take the turn \u2014 all 1 "
                          "fallback candidate(s) failed (") +
                  c.harness + " [" + c.reason + "]: " + c.sentence + ")\n");
  }
}

// goose, crush and copilot take no output format on their command lines, so whatever format a
// run names (its option, the configuration, the environment) they print text, and their turns
// are read as the text they print: the answer stands and a chain stops at it.
TEST_F(BridlewickRun, AHarnessThatTakesNoOutputFormatIsReadAsText) {
  bin_.install("goose");
  bin_.install("crush");
  // The text is not JSON. Were it read in the format the run asked for, the turn would fail for
  // want of an answer, as in the tests above.
  bin_.set_script(Json::parse(R"({"turns": [{"stdout": ["Here is the answer: 42"]}]})"));
  ::base::testing::write_file_text(home_.path() / "json.toml", "output_format = \"json\"\n");
  // Each row asks for a JSON format by a different way, and the last one puts a harness that takes
  // no format in front of one that does.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"the option", {"--no-config", "--harness", "goose", "--output-format", "json"}, {}},
      {"the configuration",
       {"--config", (home_.path() / "json.toml").string(), "--harness", "goose"},
       {}},
      {"the environment",
       {"--no-config", "--harness", "goose"},
       {{"BRIDLEWICK_OUTPUT_FORMAT", "json"}}},
      {"a chain",
       {"--no-config", "--harness", "crush", "--harness", "claude-code", "--output-format",
        "stream-json"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"run", "--compact", "--prompt", "p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Built from `spec` instead of `run`, because `run` has no way to pass the extra environment
    // of a row.
    base::ChildSpec s = spec(args);
    for (const auto& pair : c.env) s.env_add.push_back(pair);
    auto ran = base::run_captured(std::move(s), std::nullopt, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_TRUE(ran->status.exited_with(0)) << ran->stderr_bytes;
    const Json report = report_of(*ran);
    ASSERT_EQ(report["results"].size(), 1u) << report;
    const Json& result = report["results"][0];
    EXPECT_EQ(result["status"], "ok") << result;
    // The report names the format the output was really read in, not the one the run asked for.
    EXPECT_EQ(result["output_format"], "text");
    EXPECT_EQ(result["text"], "Here is the answer: 42");
    EXPECT_TRUE(result["error"].is_null()) << result["error"];
  }
  // Checked after all the rows: in the chain crush's text stood as the answer, so claude was not
  // started.
  EXPECT_TRUE(bin_.records("claude").empty());
}

// A relative `bin` in a configuration file names a file by the folder of that file (one beginning
// "~/" by the home folder), and one given on the command line or in the environment by the folder
// the driver started in; either way the turn, started in its own folder, runs the file that was
// found. The same configuration gives the same result from every folder.
TEST_F(BridlewickRun, ARelativeBinNamesTheSameProgramFromEveryFolder) {
  const fs::path stand = home_.path() / "stand";
  fs::create_directories(stand);
  // A second `claude`, beside the one installed by `SetUp`. The two can be told apart by path, so
  // the report's `bin` shows which one was run.
  fs::create_symlink(testing::mock_harness_executable(), stand / "claude");
  // Seen from `cfg`, `../stand/claude` is `stand/claude` below the home folder.
  const fs::path config = home_.path() / "cfg" / "worker.toml";
  ::base::testing::write_file_text(config,
                                   "harnesses = [\"claude-code\"]\n[harness.claude-code]\nbin = "
                                   "\"../stand/claude\"\n");
  const fs::path home_config = home_.path() / "cfg" / "home.toml";
  ::base::testing::write_file_text(home_config,
                                   "harnesses = [\"claude-code\"]\n[harness.claude-code]\nbin = "
                                   "\"~/stand/claude\"\n");
  // The folder the turn runs in, given by `--cwd`. It differs from every folder the driver is
  // started from, so the two cannot be confused.
  const fs::path member = home_.path() / "member";
  fs::create_directories(member);
  // Two levels deep on purpose: from here `../stand/claude` would mean `elsewhere/stand/claude`,
  // which does not exist, so the row passes only if the path is taken from the configuration
  // file's folder.
  fs::create_directories(home_.path() / "elsewhere" / "deeper");
  bin_.set_script(Json::parse(R"({"turns": [
      {"stdout": ["{\"type\":\"result\",\"result\":\"done\",\"session_id\":\"s\"}"]}]})"));
  // `from` is the folder the driver starts in. In the command line row `stand/claude` is right
  // from the home folder but would be missing from `member`, so it has to be resolved before the
  // turn changes folder.
  const struct {
    const char* name;
    fs::path from;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"configured, from the work folder",
       home_.path() / "work",
       {"--config", config.string()},
       {}},
      {"configured, from another folder",
       home_.path() / "elsewhere" / "deeper",
       {"--config", config.string()},
       {}},
      {"configured, by a relative path to it", home_.path(), {"--config", "cfg/worker.toml"}, {}},
      {"configured under the home folder, from another folder",
       home_.path() / "elsewhere" / "deeper",
       {"--config", home_config.string()},
       {}},
      {"given on the command line",
       home_.path(),
       {"--no-config", "--harness", "claude-code", "--bin", "claude-code=stand/claude"},
       {}},
      {"given in the environment",
       home_.path() / "elsewhere",
       {"--no-config", "--harness", "claude-code"},
       {{"BRIDLEWICK_BIN_CLAUDE_CODE", "../stand/claude"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"run", "--compact", "--prompt", "p", "--cwd", member.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    base::ChildSpec s = spec(args);
    // Replaces the `work` folder that `spec` sets by default.
    s.cwd = c.from;
    for (const auto& pair : c.env) s.env_add.push_back(pair);
    auto ran = base::run_captured(std::move(s), std::nullopt, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_TRUE(ran->status.exited_with(0)) << ran->stderr_bytes;
    const Json result = report_of(*ran)["results"][0];
    EXPECT_EQ(result["status"], "ok") << result;
    // The reported path is absolute, has no `..` left in it, and names the link itself and not the
    // executable behind it.
    EXPECT_EQ(result["bin"], (stand / "claude").string());
    EXPECT_EQ(result["text"], "done");
  }
  const auto records = bin_.records("claude");
  // One start for each row. The check also makes sure that the loop below has something to look
  // at.
  ASSERT_EQ(records.size(), std::size(cases));
  for (const Json& record : records) EXPECT_EQ(record["cwd"], member.string());
}

TEST_F(BridlewickRun, ParallelFanOutHonoursMaxParallel) {
  bin_.set_script(Json::parse(R"({"turns": [{"stdout": ["answer"], "sleep_ms": 200}]})"));
  // One harness with five models makes five turns, of which at most two may run at a time. The
  // single scripted turn serves all five, each sleeping 200 ms.
  const auto ran =
      run({"run",  "--no-config",     "--compact", "--run-mode", "parallel", "--max-parallel",
           "2",    "--output-format", "text",      "--prompt",   "p",        "--harness",
           "qwen", "--model",         "m1",        "--model",    "m2",       "--model",
           "m3",   "--model",         "m4",        "--model",    "m5"});
  ASSERT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
  const Json report = report_of(ran);
  ASSERT_EQ(report["results"].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // Results stand in the order the models were given, whichever child finished first.
    EXPECT_EQ(report["results"][i]["model"], "m" + std::to_string(i + 1));
    EXPECT_EQ(report["results"][i]["text"], "answer");
  }
  std::vector<std::int64_t> starts;
  for (const Json& record : bin_.records("qwen")) starts.push_back(record["started_ms"]);
  ASSERT_EQ(starts.size(), 5u);
  // The records need not be in order of start, and the check below needs them to be.
  std::sort(starts.begin(), starts.end());
  // A third child can start only once one of the two before it has ended.
  for (std::size_t i = 0; i + 2 < starts.size(); ++i) {
    // With starts at about 0, 0, 200, 200 and 400 ms, each start is 200 ms after the one two
    // places before it. Three children at once would bring a gap near 0. The limit is 195 to leave
    // a little room in the measured times.
    EXPECT_GE(starts[i + 2] - starts[i], 195) << i;
  }
}

TEST_F(BridlewickRun, MinTokensBatchForksFromTheWarmUpSession) {
  // Only the first turn reports a session, `S`, so both later starts can have got that id from
  // nowhere but the warm-up.
  bin_.set_script(Json::parse(R"({"turns": [
      {"stdout": ["{\"type\":\"result\",\"result\":\"one\",\"session_id\":\"S\"}"]},
      {"stdout": ["{\"type\":\"result\",\"result\":\"fork\"}"]}]})"));
  const auto ran = run({"run", "--no-config", "--compact", "--harness", "claude-code",
                        "--batch-strategy", "min-tokens", "--system", "be brief", "--prompt", "a",
                        "--prompt", "b", "--prompt", "c"});
  ASSERT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
  const Json report = report_of(ran);
  // The two raw strings join into one JSON text, and the whole object is compared, so an
  // unexpected extra member would fail too.
  EXPECT_EQ(report["batch"], Json::parse(R"({"strategy":"min-tokens","prompt_count":3,)"
                                         R"("forked":true})"));
  const auto records = bin_.records("claude");
  ASSERT_EQ(records.size(), 3u);
  // Compares whole arguments, so `S` matches only the session id standing alone and not a longer
  // word that contains the letter.
  auto has = [](const Json& record, std::string_view word) {
    for (const Json& arg : record["argv"]) {
      if (arg == word) return true;
    }
    return false;
  };
  // The warm-up is the first record; the forks resume its session without the system prompt.
  EXPECT_FALSE(has(records[0], "--resume"));
  EXPECT_TRUE(has(records[0], "be brief"));
  for (std::size_t i = 1; i < 3; ++i) {
    // Both forks name `S`: the second resumes the warm-up as well, not the fork that ran before
    // it.
    EXPECT_TRUE(has(records[i], "--resume") && has(records[i], "S")) << records[i].dump();
    EXPECT_TRUE(has(records[i], "--fork-session"));
    // The system prompt went out once with the warm-up, and sending it again would spend the
    // tokens this strategy is meant to save.
    EXPECT_FALSE(has(records[i], "be brief"));
  }
}

TEST_F(BridlewickRun, DryRunPlansAndStartsNothing) {
  const auto ran = run({"run", "--no-config", "--compact", "--dry-run", "--run-mode", "parallel",
                        "--prompt", "p", "--harness", "claude-code", "--harness", "codex"});
  // A plan counts as success even though no harness gave an answer.
  ASSERT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
  const Json report = report_of(ran);
  EXPECT_EQ(report["dry_run"], true);
  ASSERT_EQ(report["results"].size(), 2u);
  EXPECT_EQ(report["results"][0]["status"], "planned");
  // The plan holds the command as it would be started, with the program first.
  EXPECT_EQ(report["results"][1]["command"][0], "codex");
  // No start was recorded for either program, which a report alone could not prove.
  EXPECT_TRUE(bin_.records("claude").empty());
  EXPECT_TRUE(bin_.records("codex").empty());
}

TEST_F(BridlewickRun, NamedSessionIsCreatedThenContinued) {
  bin_.set_script(Json::parse(R"({"turns": [
      {"stdout": ["{\"type\":\"result\",\"result\":\"r1\",\"session_id\":\"tok-1\"}"]},
      {"stdout": ["{\"type\":\"result\",\"result\":\"r2\",\"session_id\":\"tok-1\"}"]}]})"));
  // The same arguments serve both runs, so the only thing that can turn `create` into `continue`
  // is what the first run stored.
  const std::vector<std::string> args = {"run",       "--no-config", "--compact", "--prompt", "p",
                                         "--harness", "claude-code", "--session", "my work"};
  const auto first = run(args);
  ASSERT_TRUE(first.status.exited_with(0)) << first.stderr_bytes;
  const Json created = report_of(first)["session"];
  // The name is slugged before it is used: `my work` becomes `my-work`.
  EXPECT_EQ(created["name"], "my-work");
  EXPECT_EQ(created["phase"], "create");
  EXPECT_EQ(created["token"], "tok-1");
  ASSERT_TRUE(created["store_file"].is_string());
  EXPECT_TRUE(fs::exists(created["store_file"].get<std::string>()));

  // The second run finds the session because `spec` gives both the same state folder.
  const auto second = run(args);
  ASSERT_TRUE(second.status.exited_with(0)) << second.stderr_bytes;
  const Json continued = report_of(second)["session"];
  EXPECT_EQ(continued["phase"], "continue");
  const auto records = bin_.records("claude");
  ASSERT_EQ(records.size(), 2u);
  const std::string argv = records[1]["argv"].dump();
  // The quotes and comma are part of the search, which proves that the token comes directly after
  // `--resume` and is the whole argument.
  EXPECT_NE(argv.find(R"("--resume","tok-1")"), std::string::npos) << argv;
}

TEST_F(BridlewickRun, StreamPrintsEventEnvelopesThenTheResult) {
  bin_.set_script(Json::parse(R"({"turns": [{"stdout": [
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Bash\",\"input\":{\"command\":\"ls\"}}]}}",
      "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":\"a.txt\"}]}}",
      "{\"type\":\"result\",\"result\":\"listed\",\"session_id\":\"s\"}"]}]})"));
  const auto ran = run(
      {"run", "--no-config", "--compact", "--stream", "--prompt", "p", "--harness", "claude-code"});
  ASSERT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
  std::vector<Json> lines;
  std::size_t start = 0;
  // Takes one line at a time, from `start` to the next newline, and moves past it. Text after the
  // last newline would not be parsed.
  for (std::size_t nl; (nl = ran.stdout_bytes.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    auto value = base::parse_json(std::string_view(ran.stdout_bytes).substr(start, nl - start));
    ASSERT_TRUE(value) << ran.stdout_bytes;
    lines.push_back(*value);
  }
  ASSERT_GE(lines.size(), 2u) << ran.stdout_bytes;
  // Every line but the last must be an event. Writing the bound as `i + 1` avoids subtracting from
  // an unsigned size.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["type"], "event");
    EXPECT_TRUE(lines[i]["event"].is_object());
  }
  EXPECT_EQ(lines[0]["event"]["kind"], "tool_call");
  EXPECT_EQ(lines.back()["type"], "result");
  // The last envelope carries the full report, so a reader of the stream needs no second source
  // for the answer.
  EXPECT_EQ(lines.back()["report"]["results"][0]["text"], "listed");
}

TEST_F(BridlewickRun, RefusalsExitTwoWithoutAReport) {
  // A command line to be refused, and words its message must contain.
  struct Case {
    std::vector<std::string> args;
    std::string words;
  };
  // Each row breaks one rule: a session for a harness that has none, `--control` with no
  // `--session` beside it, a rules file that is not there, no prompt at all, and standard input
  // asked for twice.
  const Case cases[] = {
      {{"run", "--no-config", "--prompt", "p", "--harness", "goose", "--session", "s"},
       "does not support --session"},
      {{"run", "--no-config", "--prompt", "p", "--harness", "claude-code", "--control"},
       "--control"},
      {{"run", "--no-config", "--prompt", "p", "--harness", "claude-code", "--mock-rules",
        "rules.json"},
       "could not read mock rules file `rules.json`"},
      {{"run", "--no-config", "--harness", "claude-code"}, "no prompt"},
      {{"run", "--no-config", "--harness", "codex", "--prompt-file", "-", "--system-file", "-"},
       "stdin ('-') can be read only once, but 2 inputs"},
  };
  for (const Case& c : cases) {
    const auto ran = run(c.args);
    // Exit code 2 sets a refused request apart from a turn that ran and failed, which gives 1.
    // Standard output stays empty, so a caller that parses it does not mistake the message for a
    // report.
    EXPECT_TRUE(ran.status.exited_with(2)) << c.words << ": " << ran.stderr_bytes;
    EXPECT_EQ(ran.stdout_bytes, "");
    EXPECT_NE(ran.stderr_bytes.find(c.words), std::string::npos) << ran.stderr_bytes;
  }
}

TEST_F(BridlewickRun, InterruptCancelsTheTurnAndItsProcessGroup) {
  // The turn and a process it starts both sleep for 20 seconds, far longer than an interrupt
  // should take, so the run is still busy when the signal arrives.
  bin_.set_script(Json::parse(R"({"turns": [{"sleep_ms": 20000, "grandchild_sleep_ms": 20000}]})"));
  base::ChildSpec s =
      spec({"run", "--no-config", "--compact", "--prompt", "p", "--harness", "claude-code"});
  auto child = base::ChildProcess::spawn(s);
  ASSERT_TRUE(child);
  // A start record shows that the harness is up. Sent earlier, the signal could arrive before
  // there was a turn to cancel.
  ASSERT_TRUE(eventually([&] { return !bin_.records("claude").empty(); }));
  ASSERT_EQ(bin_.records("claude").size(), 1u);
  ::kill(child->pid(), SIGINT);
  // The end of the output comes only when every process holding the pipe's write end has closed
  // it, and reading comes before waiting so that a full pipe cannot block the driver.
  const std::string out = read_to_end(*child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  // One interrupt ends the run in an orderly way: it exits 1 and still prints a report, in which
  // the turn is `cancelled`.
  EXPECT_TRUE(status->exited_with(1));
  auto report = base::parse_json(out);
  ASSERT_TRUE(report) << out;
  EXPECT_EQ((*report)["results"][0]["status"], "cancelled");
}

TEST_F(BridlewickRun, SecondInterruptEndsTheProcessWith130) {
  bin_.set_script(Json::parse(R"({"turns": [{"sleep_ms": 20000, "ignore_sigterm": true}]})"));
  auto child = base::ChildProcess::spawn(
      spec({"run", "--no-config", "--compact", "--prompt", "p", "--harness", "claude-code"}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return !bin_.records("claude").empty(); }));
  ASSERT_EQ(bin_.records("claude").size(), 1u);
  // The second interrupt is sent once the first was taken; sent while the first still waited,
  // it would merge with it. The stand-in outlasts SIGTERM, so the first leaves the run waiting.
  ::kill(child->pid(), SIGINT);
  // Polls the kernel's pending masks instead of sleeping for a fixed time, so a slow machine does
  // not upset the order.
  ASSERT_TRUE(eventually([&] { return !signal_pending(child->pid(), SIGINT); }));
  ::kill(child->pid(), SIGINT);
  auto status = child->wait();
  ASSERT_TRUE(status);
  // 130 is the shell's convention for an end by interrupt: 128 plus 2, the number of SIGINT.
  EXPECT_TRUE(status->exited_with(130));
}

TEST_F(BridlewickRun, OutputFilesCarryEachResultsStreams) {
  bin_.set_script(Json::parse(R"({"turns": [{"stdout": ["out"], "stderr": ["err"]}]})"));
  // Neither folder exists yet, so the driver has to make the parent as well.
  const fs::path dir = home_.path() / "outputs" / "nested";
  const auto ran =
      run({"run", "--no-config", "--compact", "--run-mode", "parallel", "--output-format", "text",
           "--prompt", "p", "--harness", "qwen", "--harness", "codex", "--model", "a", "--model",
           "b", "--output-dir", dir.string()});
  ASSERT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
  // The number counts through the whole run and does not start again for each harness. Two
  // harnesses with two models give four turns: qwen has 0 and 1, codex 2 and 3.
  for (const char* stem : {"qwen-0", "qwen-1", "codex-2", "codex-3"}) {
    EXPECT_EQ(base::testing::read_file_text(dir / (std::string(stem) + ".stdout")), "out\n")
        << stem;
    EXPECT_EQ(base::testing::read_file_text(dir / (std::string(stem) + ".stderr")), "err\n");
  }
}

TEST_F(BridlewickRun, MockRulesAndSpyFileReachTheHarnessAndTheReport) {
  bin_.set_script(
      Json::parse(R"({"turns": [{"stdout": ["{\"type\":\"result\",\"result\":\"ok\"}"]}]})"));
  const fs::path rules = home_.path() / "rules.json";
  const fs::path spy = home_.path() / "spy.jsonl";
  base::testing::write_file_text(
      rules, R"({"rules": [{"match": {"tool": "Bash"}, "action": {"deny": {"message": "no"}}}]})");
  const auto ran = run({"run", "--no-config", "--compact", "--prompt", "p", "--harness",
                        "claude-code", "--mock-rules", rules.string(), "--spy-file", spy.string()});
  ASSERT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
  const Json report = report_of(ran);
  // The report repeats the rules that were in force, so it can be read without the rules file.
  EXPECT_EQ(report["mock_rules"]["rules"][0]["action"]["deny"]["message"], "no");
  EXPECT_EQ(report["spy_file"], spy.string());
  // The harness was started with the one-shot hook settings naming this run's rules.
  const auto records = bin_.records("claude");
  ASSERT_EQ(records.size(), 1u);
  const std::string argv = records[0]["argv"].dump();
  EXPECT_NE(argv.find("--settings"), std::string::npos) << argv;

  // A rules file that is not valid is refused with its own text before any turn.
  base::testing::write_file_text(rules, R"({"rules": [{"match": {"tool": ""}}]})");
  // The rules now have an empty tool name. Exit code 2, no output and a message naming the file
  // are what other refusals give.
  const auto refused = run({"run", "--no-config", "--compact", "--prompt", "p", "--harness",
                            "claude-code", "--mock-rules", rules.string()});
  EXPECT_TRUE(refused.status.exited_with(2)) << refused.stderr_bytes;
  EXPECT_EQ(refused.stdout_bytes, "");
  EXPECT_NE(refused.stderr_bytes.find("rules.json"), std::string::npos) << refused.stderr_bytes;
  // Still the one start from the accepted run: the refusal came before any harness was started.
  EXPECT_EQ(bin_.records("claude").size(), 1u);
}

TEST_F(BridlewickRun, InterruptWithoutARunningSessionIsRefused) {
  const fs::path store = home_.path() / "sessions";
  // No run has used this store, so there is nobody to take the request. That has an exit code of
  // its own, 3, and with `--format json` the reply is still JSON on standard output.
  const auto ran = run({"interrupt", "--session", "nobody", "--session-dir", store.string(),
                        "--format", "json", "--compact"});
  EXPECT_TRUE(ran.status.exited_with(3)) << ran.stderr_bytes;
  auto reply = base::parse_json(ran.stdout_bytes);
  ASSERT_TRUE(reply) << ran.stdout_bytes;
  EXPECT_EQ((*reply)["ok"], false);
}

TEST_F(BridlewickRun, InterruptHelpListsItsOptionsLikeEveryOtherVerb) {
  // Help must be given wherever the flag stands, even after a complete option, and also through
  // the `help` verb.
  const std::vector<std::string> asks[] = {
      {"interrupt", "--help"},
      {"interrupt", "-h"},
      {"interrupt", "--session", "s", "-h"},
      {"help", "interrupt"},
  };
  for (const auto& args : asks) {
    SCOPED_TRACE(args.back());
    const auto ran = run(args);
    EXPECT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
    for (const char* option : {"--session <NAME>", "--session-dir <DIR>", "--input <TEXT>"}) {
      EXPECT_NE(ran.stdout_bytes.find(option), std::string::npos) << ran.stdout_bytes;
    }
  }
  // As the value of an option, `--help` is that value: here the redirect text of a request that
  // nothing answers.
  const fs::path store = home_.path() / "sessions";
  // Exit code 3 proves the point: taken as a flag, `--help` would print the options and exit 0,
  // while here a request was made and found no running session.
  const auto sent = run(
      {"interrupt", "--session", "nobody", "--input", "--help", "--session-dir", store.string()});
  EXPECT_TRUE(sent.status.exited_with(3)) << sent.stderr_bytes;
  EXPECT_NE(sent.stdout_bytes.find("\"ok\":false"), std::string::npos) << sent.stdout_bytes;
}

TEST_F(BridlewickRun, ControlledRunServesAnInterruptAndReportsIt) {
  // `hold_first` keeps the first turn open until an interrupt arrives, so the request below cannot
  // come too late.
  bin_.set_script(Json::parse(R"({"turns": [{"peer": "claude", "hold_first": true}]})"));
  const fs::path store = home_.path() / "sessions";
  // Spawned and not captured, because the test has to send its request while this run is still
  // going.
  auto child = base::ChildProcess::spawn(
      spec({"run", "--no-config", "--compact", "--prompt", "hello", "--harness", "claude-code",
            "--session", "live", "--session-dir", store.string(), "--control"}));
  ASSERT_TRUE(child);
  // The held turn answers nothing until it is interrupted; ask until the turn is in flight.
  const std::string dir = store.string();
  const std::vector<std::string_view> args = {"--session", "live", "--session-dir", dir,
                                              "--format",  "json", "--compact"};
  std::string reply;
  std::string err;
  // Starts at a value other than 0 so that the loop is entered.
  int code = -1;
  // Early asks fail while the driver is still opening its socket or starting the turn. 500 tries
  // with 10 ms between them allow at least 5 seconds for that.
  for (int i = 0; i < 500 && code != 0; ++i) {
    // Cleared before each try, so a failure message shows the last answer and not a pile of
    // earlier refusals.
    reply.clear();
    err.clear();
    // The command is called inside the test process, which reaches the running driver only through
    // the session folder they share.
    code = run_interrupt_command(args, reply, err);
    if (code != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(code, 0) << reply << err;
  const std::string out = read_to_end(*child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  auto report = base::parse_json(out);
  ASSERT_TRUE(report) << out;
  const Json& control = (*report)["control"];
  ASSERT_TRUE(control.is_object()) << out;
  EXPECT_EQ(control["mechanism"], "claude-control-request");
  EXPECT_TRUE(control["socket"].get<std::string>().starts_with(dir)) << control;
  ASSERT_FALSE(control["interrupts"].empty()) << control;
  // The loop stops at the first request that succeeds, so the last entry is the one that was
  // served. A served interrupt carries no `reason`.
  const Json& served = control["interrupts"].back();
  EXPECT_FALSE(served.contains("reason")) << control;
  EXPECT_EQ((*report)["results"][0]["text"], "interrupted") << out;
}

TEST_F(BridlewickRun, StreamedControlledRunTalksToThePeerThroughTheLiveTurn) {
  bin_.set_script(Json::parse(R"({"turns": [{"peer": "claude"}]})"));
  const fs::path store = home_.path() / "sessions";
  const auto ran =
      run({"run", "--no-config", "--compact", "--stream", "--prompt", "hello", "--harness",
           "claude-code", "--session", "streamed", "--session-dir", store.string(), "--control"});
  ASSERT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
  // The search starts at the second-last character to step over the final newline. In `a\nb\n` it
  // starts on `b`, finds the newline at 1, and `b` is parsed.
  const std::size_t last = ran.stdout_bytes.rfind('\n', ran.stdout_bytes.size() - 2);
  auto envelope = base::parse_json(last == std::string::npos ? ran.stdout_bytes
                                                             : ran.stdout_bytes.substr(last + 1));
  ASSERT_TRUE(envelope) << ran.stdout_bytes;
  const Json& report = (*envelope)["report"];
  // The prompt reached the peer in the opening frame, not on the command line.
  EXPECT_EQ(report["results"][0]["text"], "done") << ran.stdout_bytes;
  EXPECT_EQ(report["control"]["mechanism"], "claude-control-request");
  // Nobody interrupted this run, yet the list is there and empty, so a reader need not test for
  // its presence.
  EXPECT_TRUE(report["control"]["interrupts"].empty());
  // The report still names the socket, but the driver has removed the file by the time it ends.
  EXPECT_FALSE(fs::exists(report["control"]["socket"].get<std::string>()));
}

// Under a fresh home every state directory the driver makes (its ancestors in the home, the
// session store, the control socket's, history and an output directory) is the user's to write
// alone under the usual umask: another user must not be able to swap the control socket or plant
// a `~/.local/bin`.
TEST_F(BridlewickRun, StateDirectoriesUnderAFreshHomeAreWritableByTheUserAlone) {
  bin_.set_script(Json::parse(R"({"turns": [{"peer": "claude"}]})"));
  const fs::path home = home_.path() / "fresh";
  fs::create_directory(home);
  base::ChildSpec s = spec({"run", "--no-config", "--compact", "--prompt", "hello", "--harness",
                            "claude-code", "--session", "S", "--control", "--history",
                            "--output-dir", (home / "out" / "turns").string()});
  // `spec` already put both variables in the list, so they are taken out before the new home is
  // added. Without `XDG_STATE_HOME` the driver falls back to `.local/state` below the home folder,
  // whose ancestors it must create itself.
  std::erase_if(s.env_add, [](const auto& pair) {
    return pair.first == "HOME" || pair.first == "XDG_STATE_HOME";
  });
  s.env_add.emplace_back("HOME", home.string());
  // Taking it out of the added variables is not enough: a value set in the shell that runs the
  // tests would still be inherited.
  s.env_remove.push_back("XDG_STATE_HOME");
  // The umask belongs to the process and is inherited by the child. It is set to the usual 022 for
  // this run only and restored before the first assertion, so an early return cannot leave it
  // changed for other tests.
  const mode_t old_mask = ::umask(022);
  auto ran = base::run_captured(std::move(s), std::nullopt, std::chrono::seconds(60));
  ::umask(old_mask);
  ASSERT_TRUE(ran) << ran.error().text;
  ASSERT_TRUE(ran->status.exited_with(0)) << ran->stderr_bytes;

  const fs::path state = home / ".local" / "state" / "bridlewick";
  // These must exist before the next check means anything, since a folder that was not made cannot
  // be found writable.
  for (const fs::path& made : {state / "sessions" / "control", state / "history", home / "out"}) {
    EXPECT_TRUE(fs::is_directory(made)) << made;
  }
  // Compared with an empty list, not just counted, so a failure prints the folders at fault.
  EXPECT_EQ(testing::dirs_writable_by_others(home), std::vector<std::string>{});
  // The session store and the socket's directory are private; the shared ancestors keep the
  // umask's default.
  for (const fs::path& private_dir : {state / "sessions", state / "sessions" / "control"}) {
    // `owner_all` is mode 0700. The umask alone would give 0755, so the driver has to ask for the
    // tighter mode itself.
    EXPECT_EQ(fs::status(private_dir).permissions(), fs::perms::owner_all) << private_dir;
  }
  // 0777 with the umask 022 taken away leaves 0755, which others may read. This guards against the
  // private mode being applied to shared folders such as `.local`.
  EXPECT_EQ(fs::status(home / ".local").permissions() & fs::perms::others_read,
            fs::perms::others_read);
}

}  // namespace
}  // namespace bridlewick
