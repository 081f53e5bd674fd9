#include "app/harness/harness_engine.hpp"

#include <gmock/gmock.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "app/run/watched_engine.hpp"
#include "app/testing/test_files.hpp"
#include "app/tests/harness/harness_test_support.hpp"
#include "base/json/json.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/process_table.hpp"
#include "base/proc/spawn_hook.hpp"
#include "base/testing/eventually.hpp"
#include "driver/io/runner/run_harnesses.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;
using bridlewick::RunOutcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

bridlewick::RunResult result(std::string harness, std::uint64_t input_tokens) {
  bridlewick::RunResult r;
  r.harness = harness;
  r.harness_id = harness;
  r.usage.input_tokens = input_tokens;
  return r;
}

bridlewick::ActionEvent tool_call(std::uint64_t index) {
  bridlewick::ActionEvent event;
  event.kind = "tool_call";
  event.name = "Bash";
  event.input = base::Json{{"command", "ls -la"}};
  event.output = "a b";
  event.index = index;
  return event;
}

class HarnessEngineTest : public testing::HarnessEngineFixture {};

TEST_F(HarnessEngineTest, ASuccessfulTurnSettlesWithItsEventsAndReport) {
  bridlewick::RunRequest seen;
  std::vector<std::pair<std::string, std::string>> marked;
  auto outcome = run([&](bridlewick::RunRequest request, bridlewick::RunContext context,
                         base::SpawnHook* hook) -> bridlewick::DriverResult<RunOutcome> {
    seen = request;
    base::ChildSpec spec;
    EXPECT_TRUE(hook->prepare(spec, base::SpawnContext{"turn", "claude", false}));
    marked = spec.env_add;
    context.event_sink->on_event("claude-code", tool_call(0));
    context.event_sink->on_event("claude-code", tool_call(1));
    RunOutcome done;
    done.report.prompt = "fix the build with sk-secret-value-1234";
    done.report.results.push_back(result("claude-code", 12));
    return done;
  });
  EXPECT_TRUE(is_settled(outcome));
  EXPECT_EQ(events_.kinds(),
            (std::vector<std::string>{"turn-started", "turn-activity", "turn-activity",
                                      "turn-completed", "member-settled"}));
  const auto started = events_.payload("turn-started");
  EXPECT_EQ(started["instruction"], "fix the build");
  EXPECT_EQ(started["origin"], "task");
  EXPECT_EQ(events_.payload("turn-activity")["detail"], "ls -la");
  EXPECT_EQ(events_.payload("turn-completed")["usage"]["input_tokens"], 12);

  EXPECT_EQ(seen.prompts, std::vector<std::string>{"fix the build"});
  EXPECT_EQ(seen.config_files.front(), dir_.path() / "bridlewick.toml");
  EXPECT_EQ(seen.cwd, dir_.path());
  EXPECT_TRUE(seen.events);
  EXPECT_EQ(seen.stream, true);
  EXPECT_FALSE(seen.control);
  EXPECT_THAT(marked, ElementsAre(std::pair<std::string, std::string>("TESSALOOM_SCRATCH_DIR",
                                                                      dir_.path().string())));

  const auto report_path = dir_.path() / "report.json";
  struct stat st {};
  ASSERT_EQ(::stat(report_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto report = base::Json::parse(testing::read_file(report_path));
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 21u);
  EXPECT_EQ(keys.front(), "schema_version");
  EXPECT_EQ(keys.back(), "results");
  // With the signal that ended the tool, what the turn left running and what was ended after it.
  EXPECT_EQ(report["results"][0].size(), 36u);
  EXPECT_EQ(report["fallback"], nullptr);
  EXPECT_EQ(report["config_files"], base::Json::array());
  EXPECT_THAT(report["prompt"].get<std::string>(), ::testing::Not(HasSubstr("sk-secret")));
}

TEST_F(HarnessEngineTest, FallbackStepsComeFirstAndTheRanResultGivesTheUsage) {
  auto outcome = run([](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
    RunOutcome done;
    bridlewick::FallbackReport fallback;
    fallback.ran = "codex";
    fallback.fell_through = {{"claude-code", bridlewick::FallThroughReason::Auth, "no login"},
                             {"goose", bridlewick::FallThroughReason::NotInstalled, std::nullopt}};
    done.report.fallback = fallback;
    done.report.results = {result("claude-code", 1), result("goose", 2), result("codex", 3)};
    return done;
  });
  EXPECT_TRUE(is_settled(outcome));
  EXPECT_EQ(events_.kinds(),
            (std::vector<std::string>{"turn-started", "fallback-advanced", "fallback-advanced",
                                      "turn-completed", "member-settled"}));
  EXPECT_EQ(events_.payload("fallback-advanced").dump(),
            R"({"identity":"claude-code","reason":"auth"})");
  EXPECT_EQ(events_.payload("turn-completed")["usage"]["input_tokens"], 3);
}

TEST_F(HarnessEngineTest, FailedRunsDieAsProviderFailures) {
  auto exhausted = run([](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
    RunOutcome done;
    done.failed = true;
    done.failure_text = "  every harness fell through \n";
    done.report.fallback = bridlewick::FallbackReport{};
    auto a = result("claude-code", 0);
    a.failure_kind = bridlewick::FailureKind::Auth;
    a.stderr_text = "  not logged in ";
    auto b = result("codex", 0);
    done.report.results = {a, b};
    return done;
  });
  auto disposition = died(exhausted);
  EXPECT_EQ(disposition.rule, LivenessRule::ProviderFailure);
  EXPECT_EQ(disposition.cause, FailureCause::FallbackChainExhausted);
  EXPECT_EQ(disposition.detail, "every harness fell through");
  ASSERT_EQ(disposition.candidates.size(), 2u);
  EXPECT_EQ(disposition.candidates[0],
            (FallbackCandidate{"claude-code", "auth", "not logged in", false}));
  EXPECT_EQ(disposition.candidates[1], (FallbackCandidate{"codex", std::nullopt, "", false}));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "report.json"));

  auto plain = run([](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
    RunOutcome done;
    done.failed = true;
    done.report.results = {result("codex", 0)};
    return done;
  });
  disposition = died(plain);
  EXPECT_EQ(disposition.cause, FailureCause::Unclassified);
  EXPECT_EQ(disposition.detail, "the turn exited 1 without a report");
  EXPECT_TRUE(disposition.candidates.empty());
  EXPECT_EQ(events_.kinds(),
            (std::vector<std::string>{"turn-started", "turn-completed", "member-died",
                                      "turn-started", "turn-completed", "member-died"}));
}

// A failed turn ran and was paid for however it ended: it says it started as it starts, and its
// turn-completed and report.json keep what it spent and said, with why it was lost, before the
// member dies.
TEST_F(HarnessEngineTest, AFailedTurnKeepsWhatItSpentAndSaid) {
  struct Case {
    const char* name;
    std::optional<bridlewick::FailureKind> kind;
    bridlewick::TurnStatus status;
    bool chain_ran_out;
    const char* lost;  // the turn-completed's `lost`
  };
  using bridlewick::TurnStatus;
  const Case cases[] = {
      {"a refused request", bridlewick::FailureKind::RateLimit, TurnStatus::Nonzero, false,
       R"({"cause":"rate_limit","harness":"claude-code"})"},
      {"at its deadline", std::nullopt, TurnStatus::Timeout, false,
       R"({"cause":"timeout","harness":"claude-code"})"},
      {"cancelled", std::nullopt, TurnStatus::Cancelled, false,
       R"({"cause":"cancelled","harness":"claude-code"})"},
      {"a chain that ran out", std::nullopt, TurnStatus::Nonzero, true,
       R"({"cause":"unclassified","harness":"codex"})"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedEvents events;
    const auto member_dir = dir_.path() / fmt::format("failed-{}", index++);
    std::filesystem::create_directories(member_dir);
    options_.run_driver = [&c](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
      RunOutcome done;
      done.failed = true;
      done.failure_text = "the turn failed";
      auto spent = result("claude-code", 40);
      spent.failure_kind = c.kind;
      spent.status = c.status;
      spent.text = "half an answer";
      done.report.results.push_back(spent);
      if (c.chain_ran_out) {
        done.report.fallback = bridlewick::FallbackReport{};
        auto last = result("codex", 7);
        last.status = c.status;
        done.report.results.push_back(last);
      }
      return done;
    };
    HarnessMemberEngine engine(options_);
    const EngineOutcome outcome = engine.run(launch_, events.emitter, timeouts_, member_dir);
    EXPECT_TRUE(std::holds_alternative<engine_outcome::Died>(outcome));
    EXPECT_EQ(events.kinds(),
              (std::vector<std::string>{"turn-started", "turn-completed", "member-died"}));
    const base::Json completed = events.payload("turn-completed");
    EXPECT_EQ(completed["lost"].dump(), c.lost);
    EXPECT_EQ(completed["usage"]["input_tokens"], c.chain_ran_out ? 7 : 40) << completed;
    const auto report_path = member_dir / "report.json";
    ASSERT_TRUE(std::filesystem::exists(report_path));
    const auto report = base::Json::parse(testing::read_file(report_path));
    ASSERT_EQ(report["results"].size(), c.chain_ran_out ? 2u : 1u) << report;
    EXPECT_EQ(report["results"][0]["text"], "half an answer");
    EXPECT_EQ(report["results"][0]["usage"]["input_tokens"], 40);
  }
}

// A member whose turn failed dies in its turn's cause, and its lost turn says the same word: the
// driver's classification of the failure, else how the turn ended; a chain that ran out dies in
// the cause its candidates share, and only when they differ in fallback_chain_exhausted.
TEST_F(HarnessEngineTest, ADeathNamesItsTurnsCause) {
  using bridlewick::FailureKind;
  using bridlewick::TurnStatus;
  struct Attempt {
    std::optional<FailureKind> kind;
    TurnStatus status = TurnStatus::Nonzero;
    std::optional<std::int32_t> signal;
  };
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    bool chain_ran_out;
    FailureCause cause;
  };
  const Case cases[] = {
      {"past its deadline", {{std::nullopt, TurnStatus::Timeout}}, false, FailureCause::Timeout},
      {"a 401", {{FailureKind::Auth}}, false, FailureCause::Auth},
      {"a 429, its chain of one ran out",
       {{FailureKind::RateLimit}},
       true,
       FailureCause::RateLimit},
      {"overloaded", {{FailureKind::ServerOverloaded}}, false, FailureCause::Overloaded},
      {"a session not found", {{FailureKind::SessionNotFound}}, false, FailureCause::Other},
      {"a tool that could not start",
       {{std::nullopt, TurnStatus::SpawnError}},
       true,
       FailureCause::Spawn},
      {"a failed exit nothing classified", {{}}, false, FailureCause::Unclassified},
      // A signal from outside (a user's Ctrl-C or kill of the tool) is the cause, not one the
      // driver could not classify, as it was before.
      {"a tool a signal from outside ended",
       {{std::nullopt, TurnStatus::Nonzero, SIGINT}},
       false,
       FailureCause::Signaled},
      {"a chain whose candidates share a cause",
       {{FailureKind::Auth}, {FailureKind::Auth}},
       true,
       FailureCause::Auth},
      {"a chain whose candidates differ",
       {{FailureKind::Auth}, {std::nullopt, TurnStatus::Timeout}},
       true,
       FailureCause::FallbackChainExhausted},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedEvents events;
    const auto member_dir = dir_.path() / fmt::format("cause-{}", index++);
    std::filesystem::create_directories(member_dir);
    options_.run_driver = [&c](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
      RunOutcome done;
      done.failed = true;
      done.failure_text = "the turn failed";
      if (c.chain_ran_out) done.report.fallback = bridlewick::FallbackReport{};
      for (const Attempt& attempt : c.attempts) {
        auto failed = result("claude-code", 3);
        failed.failure_kind = attempt.kind;
        failed.status = attempt.status;
        failed.signal = attempt.signal;
        done.report.results.push_back(failed);
      }
      return done;
    };
    HarnessMemberEngine engine(options_);
    const auto disposition = died(engine.run(launch_, events.emitter, timeouts_, member_dir));
    EXPECT_EQ(disposition.rule, LivenessRule::ProviderFailure);
    EXPECT_EQ(disposition.cause, c.cause);
    EXPECT_EQ(disposition.candidates.size(), c.chain_ran_out ? c.attempts.size() : 0u);
    EXPECT_EQ(events.payload("turn-completed")["lost"]["cause"], failure_cause_word(c.cause));
  }
}

// A turn's answer whose report.json cannot be written (here: a folder stands in its place) is
// published whole in the member's events, in pieces of at most the event bound cut between
// characters, redacted as a whole first, so that a secret across a cut is redacted too; standard
// error names where it went. A turn that gave no answer adds nothing to the line.
TEST_F(HarnessEngineTest, AnAnswerWhoseReportIsLostIsPublishedWhole) {
  const std::string secret = "sk-secret-value-1234";
  // A secret across the first cut, and two-byte characters around it.
  std::string answer = std::string(4090, 'a') + secret + "\n";
  for (int i = 0; answer.size() < 10000; ++i) answer += fmt::format("é line {} ✓\n", i);
  std::filesystem::create_directories(member_dir_ / "report.json" / "in-the-way");
  ::testing::internal::CaptureStderr();
  auto outcome = run([&](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
    RunOutcome done;
    auto spent = result("claude-code", 5);
    spent.text = answer;
    done.report.results.push_back(spent);
    return done;
  });
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_settled(outcome));

  std::string redacted = answer;
  redacted.replace(redacted.find(secret), secret.size(), "[redacted]");
  std::string joined;
  std::size_t parts = 0;
  for (const auto& envelope : events_.envelopes()) {
    if (envelope["kind"] != "turn-message") continue;
    const auto& payload = envelope["payload"];
    ++parts;
    EXPECT_EQ(payload["turn"], 1);
    EXPECT_EQ(payload["role"], "assistant");
    EXPECT_EQ(payload["part"], parts);
    EXPECT_FALSE(payload.contains("truncated"));
    EXPECT_LE(payload["text"].get<std::string>().size(), 4096u);
    joined += payload["text"].get<std::string>();
  }
  EXPECT_EQ(joined, redacted);
  ASSERT_EQ(parts, 3u);
  EXPECT_EQ(events_.payload("turn-message")["parts"], 3);
  EXPECT_EQ(events_.kinds().back(), "member-settled");
  EXPECT_EQ(said, fmt::format("tessaloom: cannot write {}: Is a directory (os error 21); the "
                              "member's report is lost, so the run fails; its answer ({} bytes) "
                              "is whole in the run's events instead: 3 turn-message event(s) of "
                              "member m, turn 1, to be joined in the order of their `part`\n",
                              (member_dir_ / "report.json").string(), redacted.size()));

  // Without an answer there is nothing to publish, and the line is the lost report's alone.
  testing::CapturedEvents quiet;
  ::testing::internal::CaptureStderr();
  options_.run_driver = [](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
    RunOutcome done;
    done.report.results.push_back(result("claude-code", 5));
    return done;
  };
  HarnessMemberEngine engine(options_);
  (void)engine.run(launch_, quiet.emitter, timeouts_, member_dir_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("tessaloom: cannot write {}: Is a directory (os error 21); the member's "
                        "report is lost, so the run fails\n",
                        (member_dir_ / "report.json").string()));
  EXPECT_EQ(quiet.kinds(),
            (std::vector<std::string>{"turn-started", "turn-completed", "member-settled"}));
}

TEST_F(HarnessEngineTest, RefusalsAndEnginesThatCannotRunEndUnstartableOrDead) {
  auto refused = run([](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
    return std::unexpected(bridlewick::DriverError(bridlewick::driver_errors::NoPrompt{}));
  });
  const auto* unstartable = std::get_if<engine_outcome::Unstartable>(&refused);
  ASSERT_NE(unstartable, nullptr);
  EXPECT_EQ(events_.payload("member-died")["rule"], "unstartable");
  EXPECT_EQ(events_.payload("member-died")["cause"], "spawn");
  EXPECT_EQ(events_.payload("member-died")["detail"], unstartable->text);

  auto thrown = run([](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(died(thrown).rule, LivenessRule::ProviderFailure);
  EXPECT_EQ(died(thrown).detail, "the member's engine failed: boom");

  options_.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  auto no_thread =
      run([](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> { return RunOutcome{}; });
  ASSERT_TRUE(std::holds_alternative<engine_outcome::Unstartable>(no_thread));
  EXPECT_THAT(std::get<engine_outcome::Unstartable>(no_thread).text,
              StartsWith("cannot start this member's engine thread: "));
}

TEST_F(HarnessEngineTest, AFailedTurnOfAMemberAskedToStopIsItsCancellation) {
  struct Case {
    std::vector<std::string> signal_files;
    FailureCause cause;
  };
  const std::vector<Case> cases = {
      {{}, FailureCause::Unclassified},
      {{"stop"}, FailureCause::Cancelled},
      {{"m.stop"}, FailureCause::Cancelled},
      {{"other.stop", "m.trigger"}, FailureCause::Unclassified},
  };
  int index = 0;
  for (const auto& c : cases) {
    const auto run_dir = dir_.path() / fmt::format("run-{}", index++);
    member_dir_ = run_dir / "members" / "m";
    std::filesystem::create_directories(member_dir_);
    std::filesystem::create_directories(run_dir / "signals");
    for (const auto& name : c.signal_files) testing::write_file(run_dir / "signals" / name, "");
    // The turn the driver ran ended because its harness was killed.
    auto outcome = run([](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
      RunOutcome done;
      done.failed = true;
      done.failure_text = "claude-code was ended by a signal";
      done.report.results = {result("claude-code", 0)};
      return done;
    });
    const auto disposition = died(outcome);
    EXPECT_EQ(disposition.rule, LivenessRule::ProviderFailure) << index;
    EXPECT_EQ(disposition.cause, c.cause) << index;
    // A cancellation says so; the killed tool's own ending says nothing of why.
    EXPECT_EQ(disposition.detail, c.cause == FailureCause::Cancelled
                                      ? std::string(kCancelledDuringTurnText)
                                      : std::string("claude-code was ended by a signal"))
        << index;
  }
}

// The engine's hook between the real driver and the member's own, landing the member's stop where
// a stop can land while a tool starts: before the hook prepares it, or once it runs (after the
// spawn, before the hook's second look at the stop). The tool says it is ready once its clean-up
// is set up; the stop then waits for that, so that what the tool does with its grace shows.
class StopWhileStarting final : public base::SpawnHook {
 public:
  enum class When { before_prepare, once_running };
  StopWhileStarting(base::SpawnHook* inner, When when, std::filesystem::path stop_file,
                    std::filesystem::path ready)
      : inner_(inner), when_(when), stop_file_(std::move(stop_file)), ready_(std::move(ready)) {}

  base::FsResult<void> prepare(base::ChildSpec& command,
                               const base::SpawnContext& context) override {
    if (when_ == When::before_prepare) testing::write_file(stop_file_, "stop");
    return inner_->prepare(command, context);
  }
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess& child,
                                                   const base::SpawnContext& context) override {
    if (when_ == When::once_running) {
      EXPECT_TRUE(base::testing::eventually([&] { return std::filesystem::exists(ready_); }));
      testing::write_file(stop_file_, "stop");
    }
    return inner_->group(child, context);
  }
  bool stop_requested() override { return inner_->stop_requested(); }

 private:
  base::SpawnHook* inner_;
  When when_;
  std::filesystem::path stop_file_;
  std::filesystem::path ready_;
};

// A stop that lands while the member's tool is starting never refuses a tool that has started,
// which would kill it outright as a spawn failure: once the tool runs, the driver's own stop ends
// it with its grace, its clean-up finishes, and the turn is cancelled as it started. A stop before
// the start says the turn did not start, with nothing about a missing binary. Either way the tool
// is not left running and the member dies cancelled.
TEST_F(HarnessEngineTest, AHarnessIsNotLeftRunningOnceTheMemberIsAskedToStop) {
  const auto state = dir_.path() / "state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  const auto tool = dir_.path() / "claude";
  const auto ready = dir_.path() / "ready";
  const auto cleaned = dir_.path() / "cleaned";
  testing::write_file(tool, fmt::format("#!/bin/sh\n"
                                        "trap 'sleep 0.2; echo $$ > \"{}\"; exit 0' TERM\n"
                                        "echo $$ > \"{}\"\n"
                                        "sleep 300 &\nwait\n",
                                        cleaned.string(), ready.string()));
  ::chmod(tool.c_str(), 0755);
  testing::write_file(dir_.path() / "bridlewick.toml",
                      fmt::format("harnesses = [\"claude-code\"]\n[harness.claude-code]\n"
                                  "bin = \"{}\"\n",
                                  tool.string()));
  using When = StopWhileStarting::When;
  for (const When when : {When::once_running, When::before_prepare}) {
    const bool started = when == When::once_running;
    SCOPED_TRACE(started ? "once running" : "before prepare");
    std::filesystem::remove(ready);
    std::filesystem::remove(cleaned);
    const auto run_dir = dir_.path() / (started ? "run-running" : "run-preparing");
    member_dir_ = run_dir / "members" / "m";
    std::filesystem::create_directories(member_dir_);
    std::filesystem::create_directories(run_dir / "signals");
    const auto stop_file = run_dir / "signals" / "m.stop";
    auto outcome = run([&](bridlewick::RunRequest request, bridlewick::RunContext context,
                           base::SpawnHook* hook) {
      StopWhileStarting stopping(hook, when, stop_file, ready);
      return bridlewick::run_harnesses(std::move(request), std::move(context), &stopping);
    });
    const auto disposition = died(outcome);
    EXPECT_EQ(disposition.cause, FailureCause::Cancelled) << disposition.detail;
    EXPECT_THAT(disposition.detail, ::testing::Not(HasSubstr("spawn")));
    const auto report = base::Json::parse(testing::read_file(member_dir_ / "report.json"));
    ASSERT_EQ(report["results"].size(), 1u) << report;
    const auto& result = report["results"][0];
    EXPECT_EQ(result["status"], "cancelled") << result;
    const std::string error = result.value("error", "");
    EXPECT_THAT(error, ::testing::Not(HasSubstr("spawn")));
    EXPECT_THAT(error, ::testing::Not(HasSubstr("check the binary")));
    if (started) {
      EXPECT_THAT(error, StartsWith(fmt::format(
                             "`{}` was cancelled as it started: bridlewick asked it to stop "
                             "(SIGTERM) and it ended within the 5 s it was given",
                             tool.string())));
      // The tool had its grace: its clean-up finished, and it is gone.
      ASSERT_TRUE(std::filesystem::exists(cleaned)) << "the tool's clean-up was cut";
      const std::string said = testing::read_file(ready);
      const auto pid = base::parse_pid(said.substr(0, said.find('\n')));
      ASSERT_TRUE(pid.has_value());
      EXPECT_TRUE(base::testing::eventually([&] { return ::kill(*pid, 0) != 0; }))
          << "the tool is left running";
    } else {
      EXPECT_EQ(error, fmt::format("`{}` was cancelled before bridlewick started it. Suggestion: "
                                   "re-run when the work should complete",
                                   tool.string()));
      EXPECT_FALSE(std::filesystem::exists(ready)) << "the tool started";
      EXPECT_EQ(result["attempts"], 0) << result;
    }
  }
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

// A stop that lands while the tool prints its tool events (Ctrl-C, SIGTERM, `cancel --kill`),
// seen by the member's event sink as it answers an event, ends the turn as stopped: the turn is
// cancelled and the member dies cancelled, so nothing that depends on it starts. Before, the
// sink's answer ended the turn at that line as `ok` and the member settled.
TEST_F(HarnessEngineTest, AStopSeenAsTheToolPrintsItsEventsCancelsTheTurn) {
  const auto state = dir_.path() / "state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  const auto tool = dir_.path() / "claude";
  testing::write_file(tool,
                      "#!/bin/sh\n"
                      "i=0\n"
                      "while :; do\n"
                      "  echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":"
                      "\"tool_use\",\"id\":\"t'$i'\",\"name\":\"Bash\",\"input\":{}}]}}'\n"
                      "  i=$((i+1)); sleep 0.02\n"
                      "done\n");
  ::chmod(tool.c_str(), 0755);
  testing::write_file(dir_.path() / "bridlewick.toml",
                      fmt::format("harnesses = [\"claude-code\"]\n[harness.claude-code]\n"
                                  "bin = \"{}\"\n",
                                  tool.string()));
  // The stop lands in the middle of the sink's answer to the third event.
  class StopAtThirdEvent : public bridlewick::ActionEventSink {
   public:
    StopAtThirdEvent(std::shared_ptr<bridlewick::ActionEventSink> member,
                     std::shared_ptr<std::atomic<bool>> stop)
        : member_(std::move(member)), stop_(std::move(stop)) {}
    bool on_event(std::string_view identity, const bridlewick::ActionEvent& event) override {
      if (++seen_ == 3) stop_->store(true);
      return member_->on_event(identity, event);
    }

   private:
    std::shared_ptr<bridlewick::ActionEventSink> member_;
    std::shared_ptr<std::atomic<bool>> stop_;
    int seen_ = 0;
  };
  auto outcome = run([&](bridlewick::RunRequest request, bridlewick::RunContext context,
                         base::SpawnHook* hook) {
    context.event_sink = std::make_shared<StopAtThirdEvent>(context.event_sink,
                                                            context.stop_flag);
    return bridlewick::run_harnesses(std::move(request), std::move(context), hook);
  });
  EXPECT_FALSE(is_settled(outcome));
  const auto disposition = died(outcome);
  EXPECT_EQ(disposition.cause, FailureCause::Cancelled) << disposition.detail;
  const auto report = base::Json::parse(testing::read_file(member_dir_ / "report.json"));
  ASSERT_EQ(report["results"].size(), 1u) << report;
  const auto& result = report["results"][0];
  EXPECT_EQ(result["status"], "cancelled") << result;
  EXPECT_THAT(result.value("error", ""),
              StartsWith(fmt::format("`{}` was cancelled: bridlewick asked it to stop",
                                     tool.string())));
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(HarnessEngineTest, AnIdleMemberIsCondemnedByTheActivityRule) {
  timeouts_.stall = 100ms;
  options_.measure_cpu = [](const std::filesystem::path&) { return std::uint64_t{500}; };
  auto outcome =
      run([](auto, bridlewick::RunContext context, auto*) -> bridlewick::DriverResult<RunOutcome> {
        while (!context.stop_flag->load()) std::this_thread::sleep_for(5ms);
        RunOutcome done;
        done.failed = true;
        return done;
      });
  const auto disposition = died(outcome);
  EXPECT_EQ(disposition.rule, LivenessRule::Activity);
  EXPECT_EQ(disposition.cause, FailureCause::Cancelled);
  EXPECT_THAT(disposition.detail,
              StartsWith("the activity rule condemned this member; its engine tore down "));
  EXPECT_THAT(disposition.detail, HasSubstr(" process(es) and stopped"));
}

TEST_F(HarnessEngineTest, ASilentHeartbeatCondemnsAndAnEngineThatNeverAnswersIsLeft) {
  timeouts_.heartbeat = 100ms;
  options_.heartbeat_thread = false;
  options_.condemn_wait = 1s;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto outcome = run([release](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
    while (!release->load()) std::this_thread::sleep_for(5ms);
    return RunOutcome{};
  });
  release->store(true);
  const auto disposition = died(outcome);
  EXPECT_EQ(disposition.rule, LivenessRule::Heartbeat);
  const std::string expected = fmt::format(
      "the heartbeat rule condemned this member; {} process(es) were signalled and its engine "
      "did not answer inside 1s, so the run gave up on it",
      signals_.load());
  EXPECT_EQ(disposition.detail, expected);
  EXPECT_GT(signals_.load(), 2);
}

// The work lasts until the member has said it is alive, which it says on its cadence (a quarter
// of the heartbeat timeout, so two seconds here), not on every look at the work: never more often
// than the whole wait allows.
TEST_F(HarnessEngineTest, AWaitingMemberSaysItIsAlive) {
  timeouts_.heartbeat = 8s;
  const std::shared_ptr<EventSink> sink = events_.emitter.sink;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run([sink](auto, auto, auto*) -> bridlewick::DriverResult<RunOutcome> {
    // The turn says it started at once; the heartbeat is the member's next event.
    EXPECT_TRUE(base::testing::eventually([&] { return sink->last_seq.load() >= 2; }));
    return RunOutcome{};
  });
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(is_settled(outcome));
  const auto kinds = events_.kinds();
  const auto beats = std::count(kinds.begin(), kinds.end(), "member-heartbeat");
  EXPECT_GE(beats, 1);
  EXPECT_LE(beats, waited / 2s) << "more than one heartbeat event in two seconds";
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "turn-started");
  EXPECT_EQ(kinds[1], "member-heartbeat");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "member.heartbeat"));
}

TEST(HarnessInstruction, KeepsTheFirst4096BytesOnACharacterBoundary) {
  EXPECT_EQ(instruction_of(std::string(4096, 'a')).truncated, false);
  const std::string prompt = std::string(4095, 'a') + "\xC3\xA9";
  const auto cut = instruction_of(prompt);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, std::string(4095, 'a'));
}

}  // namespace
}  // namespace tessaloom
