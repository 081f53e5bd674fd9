#include "driver/io/turn/child_turn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/proc/child_process.hpp"
#include "base/proc/orphan_reaper.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/proc/process_token.hpp"
#include "base/proc/spawn_hook.hpp"
#include "base/testing/gate_file.hpp"
#include "driver/io/turn/cancel_signals.hpp"
#include "driver/io/turn/live_process.hpp"
#include "driver/tests/turn/turn_test_support.hpp"

namespace bridlewick {
namespace {

using namespace std::chrono_literals;
using testing::shell_job;

unsigned long long ms(const std::optional<unsigned __int128>& value) {
  return value ? static_cast<unsigned long long>(*value) : ~0ull;
}

TEST(ChildTurn, ExitStatusesBecomeTurnStatuses) {
  const struct {
    const char* script;
    TurnStatus status;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> error;
  } cases[] = {
      {"exit 0", TurnStatus::Ok, 0, std::nullopt},
      {"exit 3", TurnStatus::Nonzero, 3, std::nullopt},
      // A signal leaves no exit code, so the error names it.
      {"kill -9 $$", TurnStatus::Nonzero, std::nullopt,
       "`/bin/sh` was killed by signal 9 (SIGKILL) before it finished; bridlewick did not send "
       "it (a crash, an out-of-memory kill or another process's signal)"},
      {"kill -USR1 $$", TurnStatus::Nonzero, std::nullopt,
       "`/bin/sh` was killed by signal 10 (SIGUSR1) before it finished; bridlewick did not send "
       "it (a crash, an out-of-memory kill or another process's signal)"},
      // A signal a person stops a program with says so.
      {"kill -INT $$", TurnStatus::Nonzero, std::nullopt,
       "`/bin/sh` was stopped by signal 2 (SIGINT) before it finished; bridlewick did not send "
       "it: a user or another process stopped it"},
      // A program that caught such a signal and exited, as claude does on SIGTERM, or a shell
      // whose program it ended, gives 128 plus its number: said the same way. Before, such a
      // tool was one that failed for a cause none could classify.
      {"exit 143", TurnStatus::Nonzero, 143,
       "`/bin/sh` exited with code 143, as a program that signal 15 (SIGTERM) stopped does, "
       "before it finished; bridlewick did not send it: a user or another process stopped it"},
      {"sh -c 'kill -INT $$'; exit $?", TurnStatus::Nonzero, 130,
       "`/bin/sh` exited with code 130, as a program that signal 2 (SIGINT) stopped does, "
       "before it finished; bridlewick did not send it: a user or another process stopped it"},
      // Any other code is only a code.
      {"exit 137", TurnStatus::Nonzero, 137, std::nullopt},
  };
  for (const auto& c : cases) {
    ChildTurnOutput out = run_child_turn(shell_job(c.script), {});
    EXPECT_EQ(out.status, c.status) << c.script;
    EXPECT_EQ(out.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(out.error, c.error) << c.script;
    EXPECT_EQ(out.signal.has_value(), out.error.has_value()) << c.script;
    EXPECT_TRUE(out.duration_ms) << c.script;
    EXPECT_TRUE(out.finished_at) << c.script;
  }
}

TEST(ChildTurn, AProgramThatCannotStartIsASpawnError) {
  ::base::testing::TempDir dir;
  const auto script = dir.path() / "tool";
  ::base::testing::write_file_text(script, "#!/nonexistent/interpreter\necho never\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  for (const std::string& program : {std::string("/nonexistent/harness"), script.string()}) {
    TurnJob job;
    job.argv = {program, "--flag"};
    ChildTurnOutput out = run_child_turn(job, {});
    EXPECT_EQ(out.status, TurnStatus::SpawnError);
    EXPECT_EQ(out.error, "failed to spawn `" + program +
                             "`: No such file or directory (os error 2). Suggestion: check the "
                             "binary exists and is executable (`tessaloom health` shows which "
                             "tools are installed)");
    EXPECT_TRUE(out.chunks.empty());
    EXPECT_FALSE(out.exit_code);
    EXPECT_TRUE(out.duration_ms);
  }
}

// The stand-in that ignores SIGTERM and leaves a grandchild: the deadline stops the whole
// group, SIGKILL following SIGTERM once the stop's grace has run out, and nothing of the turn
// survives it: neither sleep ends on its own. The deadline leaves a shell on a loaded machine
// time to start.
TEST(ChildTurn, ADeadlineKillsTheWholeGroupIncludingAChildThatIgnoresTerm) {
  ::base::testing::TempDir dir;
  const auto pids = dir.path() / "pids";
  TurnJob job = shell_job(
      "trap '' TERM; (trap '' TERM; echo $$ >/dev/null; sleep 300) & echo $! >> '" + pids.string() +
      "'; echo $$ >> '" + pids.string() + "'; echo started; sleep 300; echo never");
  job.timeout = 3s;
  ChildTurnOutput out = run_child_turn(job, {});
  EXPECT_EQ(out.status, TurnStatus::Timeout);
  EXPECT_EQ(out.error,
            "`/bin/sh` exceeded the 3s timeout and was killed: it had not ended within the 5 s it "
            "was given after SIGTERM. Suggestion: raise --timeout or simplify the prompt");
  EXPECT_EQ(out.stdout_text, "started\n");
  EXPECT_GE(ms(out.duration_ms), 3000u);
  const auto ended = testing::read_pids(pids, 2);
  ASSERT_EQ(ended.size(), 2u);
  for (pid_t pid : ended) EXPECT_TRUE(testing::process_ended(pid)) << pid;
}

// A tool that traps SIGTERM gets the stop's grace at its timeout, not a moment: its clean-up
// (a second long here) finishes, and its error says it ended within the grace.
TEST(ChildTurn, ATimeoutGivesTheToolTheStopsGraceToCleanUp) {
  ::base::testing::TempDir dir;
  const auto cleaned = dir.path() / "cleaned";
  TurnJob job = shell_job("trap 'sleep 1; echo done > \"" + cleaned.string() +
                          "\"; exit 0' TERM; echo started; sleep 300 & wait");
  job.timeout = 3s;
  ChildTurnOutput out = run_child_turn(job, {});
  EXPECT_EQ(out.status, TurnStatus::Timeout);
  EXPECT_EQ(out.error,
            "`/bin/sh` exceeded the 3s timeout and was stopped: bridlewick asked it to stop "
            "(SIGTERM) and it ended within the 5 s it was given. Suggestion: raise --timeout or "
            "simplify the prompt");
  EXPECT_TRUE(std::filesystem::exists(cleaned)) << "the clean-up was cut short";
}

TEST(ChildTurn, TheTimeoutMessageNamesWholeSeconds) {
  TurnJob job = shell_job("sleep 30");
  job.timeout = 1s;
  ChildTurnOutput out = run_child_turn(job, {});
  EXPECT_EQ(out.status, TurnStatus::Timeout);
  EXPECT_EQ(out.error,
            "`/bin/sh` exceeded the 1s timeout and was killed. Suggestion: raise --timeout or "
            "simplify the prompt");
  EXPECT_GE(ms(out.duration_ms), 1000u);
}

TEST(ChildTurn, TheStopFlagCancelsARunningTurn) {
  // Raised once the turn's child is running; its sleep is not waited out.
  std::atomic<bool> stop{false};
  const TurnStreams raise_when_running{.on_line = [&](std::string_view) {
    stop = true;
    return false;
  }};
  ChildTurnOutput out = run_child_turn(shell_job("echo running; sleep 30; echo never"),
                                       TurnContext{&stop, nullptr}, raise_when_running);
  EXPECT_EQ(out.status, TurnStatus::Cancelled);
  EXPECT_EQ(out.error,
            "`/bin/sh` was cancelled: bridlewick asked it to stop (SIGTERM) and it ended within "
            "the 5 s it was given. Suggestion: re-run when the work should complete");
  EXPECT_EQ(out.stdout_text, "running\n");

  // Raised before the turn: cancelled without waiting for anything.
  ChildTurnOutput early = run_child_turn(shell_job("sleep 30"), TurnContext{&stop, nullptr});
  EXPECT_EQ(early.status, TurnStatus::Cancelled);
}

// A cancelled tool is given its grace to stop what it started and exit, and whatever of its turn
// still runs after it, however it left the tool's group, is ended; the error says which of these
// happened. The tool that cleans up is let go by the test only once it is in its clean-up, so
// its grace is what it had; the one that ignores SIGTERM is given a short grace.
TEST(ChildTurn, ACancelledToolGetsItsGraceAndNothingOfItsTurnIsLeftRunning) {
  struct Case {
    const char* name;
    std::string trap;
    std::chrono::milliseconds grace;
    std::string said;
  };
  ::base::testing::TempDir dir;
  const ::base::testing::GateFile in_cleanup(dir.path() / "in-cleanup");
  const ::base::testing::GateFile let_go(dir.path() / "let-go");
  const auto cleaned = dir.path() / "cleaned";
  const Case cases[] = {
      {"cleans up",
       "cleanup() { " + in_cleanup.shell_open() + let_go.shell_wait() + ": > '" + cleaned.string() +
           "'; exit 0; }; trap cleanup TERM; ",
       kCancelGrace,
       "`/bin/sh` was cancelled: bridlewick asked it to stop (SIGTERM) and it ended within the 5 s "
       "it was given; 1 process of the turn still ran after it and was ended. Suggestion: re-run "
       "when the work should complete"},
      {"ignores SIGTERM", "trap '' TERM; ", 300ms,
       "`/bin/sh` was cancelled: bridlewick asked it to stop (SIGTERM), and killed it and its "
       "process group when it had not ended within 300 ms; 1 process of the turn still ran after "
       "it and was ended. Suggestion: re-run when the work should complete"},
  };
  for (const Case& c : cases) {
    const auto leftover = dir.path() / (std::string(c.name) + ".pid");
    std::atomic<bool> stop{false};
    // Opens the gate once the tool is in its clean-up: never before the stop reached it.
    std::optional<std::jthread> opener;
    if (c.grace == kCancelGrace) {
      opener.emplace([&] {
        if (::base::testing::eventually([&] { return in_cleanup.opened(); })) let_go.open();
      });
    }
    const TurnStreams raise_when_running{.on_line = [&](std::string_view line) {
      if (line == "running") stop = true;
      return false;
    }};
    // The tool's own helper starts a session of its own, out of the reach of its group, and
    // writes its id once it is there.
    TurnContext context{&stop, nullptr};
    context.cancel_grace = c.grace;
    ChildTurnOutput out = run_child_turn(
        shell_job(c.trap + "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' '" + leftover.string() +
                  "' </dev/null >/dev/null 2>&1 & while [ ! -s '" + leftover.string() +
                  "' ]; do sleep 0.01; done; echo running; while :; do sleep 1; "
                  "done"),
        context, raise_when_running);
    opener.reset();
    EXPECT_EQ(out.status, TurnStatus::Cancelled) << c.name;
    EXPECT_EQ(out.error, c.said) << c.name;
    const auto pids = testing::read_pids(leftover, 1);
    ASSERT_EQ(pids.size(), 1u) << c.name;
    EXPECT_TRUE(testing::process_ended(pids[0])) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(cleaned));
}

// A tool that stands stopped when the stop comes (a terminal stopped it for reading it from a
// group of its own, or it stopped itself) acts on SIGTERM only once it is continued: it is, so it
// spends its grace on its clean-up and ends within it, rather than being killed at the grace's
// end with its clean-up never run. The stop comes only once the tool stands stopped.
TEST(ChildTurn, AToolStoppedWhenTheStopComesIsContinuedForItsGrace) {
  ::base::testing::TempDir dir;
  const auto cleaned = dir.path() / "cleaned";
  std::atomic<bool> stop{false};
  const TurnStreams raise_once_stopped{.on_line = [&](std::string_view line) {
    const auto pid = base::parse_pid(line.substr(line.find(' ') + 1));
    (void)::base::testing::eventually([&] {
      const auto stat = pid ? base::read_stat_text(*pid) : std::nullopt;
      const auto links = stat ? base::parse_stat_links(*stat) : std::nullopt;
      return links && links->state == 'T';
    });
    stop = true;
    return false;
  }};
  ChildTurnOutput out = run_child_turn(
      shell_job("trap \": > '" + cleaned.string() + "'; exit 0\" TERM; echo \"stopping $$\"; "
                "kill -STOP $$; sleep 30"),
      TurnContext{&stop, nullptr}, raise_once_stopped);
  EXPECT_EQ(out.status, TurnStatus::Cancelled);
  EXPECT_EQ(out.error,
            "`/bin/sh` was cancelled: bridlewick asked it to stop (SIGTERM) and it ended within "
            "the 5 s it was given. Suggestion: re-run when the work should complete");
  EXPECT_TRUE(std::filesystem::exists(cleaned));
}

// Counts the turn's ticks, as the host's hook and as the session's watch.
class TickCounter final : public base::SpawnHook, public TurnWatch {
 public:
  base::FsResult<void> prepare(base::ChildSpec&, const base::SpawnContext&) override { return {}; }
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess&,
                                                   const base::SpawnContext&) override {
    return std::nullopt;
  }
  void turn_tick() override { ++ticks; }
  void turn_starting(const TurnTie&) override {}
  void turn_over(TurnOutcome) override { over = true; }
  std::atomic<int> ticks{0};
  std::atomic<bool> over{false};
};

// The turn ticks on apart from its stop query: once the stop is up the query is asked no more,
// but the tick goes on through the grace the stop gives the tool, for the host's hook and the
// session's watch alike, so what they record of the tool's group stays fresh while the tool cleans
// up. The tool is let go by the test only once it has seen ticks during its clean-up.
TEST(ChildTurn, TheTurnTicksThroughItsStopsGrace) {
  ::base::testing::TempDir dir;
  const ::base::testing::GateFile in_cleanup(dir.path() / "in-cleanup");
  const ::base::testing::GateFile let_go(dir.path() / "let-go");
  TickCounter hook;
  TickCounter watch;
  std::atomic<bool> stop{false};
  std::atomic<bool> ticked_in_grace{false};
  std::jthread opener([&] {
    if (::base::testing::eventually([&] { return in_cleanup.opened(); })) {
      const int hook_at = hook.ticks.load();
      const int watch_at = watch.ticks.load();
      ticked_in_grace = ::base::testing::eventually([&] {
        return hook.ticks.load() >= hook_at + 3 && watch.ticks.load() >= watch_at + 3;
      });
    }
    let_go.open();
  });
  const TurnStreams raise_when_running{.on_line = [&](std::string_view line) {
    if (line == "running") stop = true;
    return false;
  }};
  TurnContext context{&stop, &hook, &watch};
  ChildTurnOutput out = run_child_turn(
      shell_job("cleanup() { " + in_cleanup.shell_open() + let_go.shell_wait() +
                "exit 0; }; trap cleanup TERM; echo running; while :; do sleep 1; done"),
      context, raise_when_running);
  opener.join();
  EXPECT_EQ(out.status, TurnStatus::Cancelled);
  EXPECT_TRUE(ticked_in_grace);
  EXPECT_TRUE(watch.over);
}

// A host's hook that notes the tool's process id as it starts, and asks for the stop once
// `asked` is raised.
class ToolPidHook : public base::SpawnHook {
 public:
  ToolPidHook(std::atomic<pid_t>& pid, std::atomic<bool>& asked) : pid_(pid), asked_(asked) {}
  base::FsResult<void> prepare(base::ChildSpec&, const base::SpawnContext&) override { return {}; }
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess& child,
                                                   const base::SpawnContext&) override {
    pid_ = child.pid();
    return std::nullopt;
  }
  bool stop_requested() override { return asked_.load(); }

 private:
  std::atomic<pid_t>& pid_;
  std::atomic<bool>& asked_;
};

// A tool that ended by a signal someone else sent it while the run was being stopped (the host
// may signal the tool with its stop) was cancelled, in words that say so; a stop the host's own
// hook asks for stops the turn as the stop flag does.
TEST(ChildTurn, AStopIsSaidAsItHappened) {
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tool{0};
  std::atomic<bool> hook_asked{false};
  ToolPidHook hook(tool, hook_asked);

  // Signalled from outside, and dead, before the stop is raised: nothing of ours ended it.
  const TurnStreams signal_then_stop{.on_line = [&](std::string_view line) {
    if (line != "running") return false;
    ::kill(tool.load(), SIGTERM);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(tool.load()), &info, WEXITED | WNOWAIT);
    stop = true;
    return false;
  }};
  // Its sleep, left in its group, is the turn's to end and count; started before the line that
  // has the tool signalled, so that it is there to be left whatever the machine's load.
  ChildTurnOutput signalled = run_child_turn(shell_job("sleep 300 & echo running; wait"),
                                             TurnContext{&stop, &hook}, signal_then_stop);
  EXPECT_EQ(signalled.status, TurnStatus::Cancelled);
  EXPECT_FALSE(signalled.exit_code);
  EXPECT_EQ(signalled.error,
            "`/bin/sh` was cancelled: it ended on signal 15 (SIGTERM) after the run was asked to "
            "stop; 1 process of the turn still ran after it and was ended. Suggestion: re-run "
            "when the work should complete");

  // The host's hook asks for the stop: the tool gets its grace as under the flag.
  std::atomic<bool> no_flag{false};
  const TurnStreams hook_stops{.on_line = [&](std::string_view line) {
    if (line == "running") hook_asked = true;
    return false;
  }};
  ChildTurnOutput stopped = run_child_turn(shell_job("echo running; while :; do sleep 1; done"),
                                           TurnContext{&no_flag, &hook}, hook_stops);
  EXPECT_EQ(stopped.status, TurnStatus::Cancelled);
  EXPECT_EQ(stopped.error,
            "`/bin/sh` was cancelled: bridlewick asked it to stop (SIGTERM) and it ended within "
            "the 5 s it was given. Suggestion: re-run when the work should complete");
  // Asked before the turn: no tool is started.
  tool = 0;
  ChildTurnOutput unstarted = run_child_turn(shell_job("echo never"), TurnContext{&no_flag, &hook});
  EXPECT_EQ(unstarted.status, TurnStatus::Cancelled);
  EXPECT_EQ(tool.load(), 0);
}

// Once the run's stop was taken, the turn ended by it, however the tool came to its end: a line
// the handler answered with the stop (as a host's event sink that sees the run's stop does), or
// an exit of the tool's own (0 included) that came after the stop. Before, the first was `ok` at
// that line and the second `ok` with the tool's answer. A handler that ends the turn without the
// run's stop still ends it `ok` at that line.
TEST(ChildTurn, ATurnTheRunsStopWasTakenOnIsCancelledHoweverItEnded) {
  std::atomic<pid_t> tool{0};
  std::atomic<bool> never{false};
  ToolPidHook hook(tool, never);
  struct Case {
    const char* name;
    const char* script;
    bool raise_stop;
    // The handler waits for the tool to have exited before it raises the stop.
    bool after_exit;
    bool handler_ends;
    TurnStatus status;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"a line that ended it", "echo running; while :; do sleep 1; done", true, false, true,
       TurnStatus::Cancelled, std::nullopt,
       "`/bin/sh` was cancelled: bridlewick asked it to stop (SIGTERM) and it ended within the 5 s "
       "it was given. Suggestion: re-run when the work should complete"},
      {"an exit of 0 after it", "echo running; exit 0", true, true, false, TurnStatus::Cancelled,
       0,
       "`/bin/sh` was cancelled: it exited with code 0 after the run was asked to stop. "
       "Suggestion: re-run when the work should complete"},
      {"a line that ended it without the stop", "echo running; while :; do sleep 1; done", false,
       false, true, TurnStatus::Ok, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::atomic<bool> stop{false};
    const TurnStreams streams{.on_line = [&](std::string_view line) {
      if (line != "running") return false;
      if (c.after_exit) {
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(tool.load()), &info, WEXITED | WNOWAIT);
      }
      if (c.raise_stop) stop = true;
      return c.handler_ends;
    }};
    ChildTurnOutput out = run_child_turn(shell_job(c.script), TurnContext{&stop, &hook}, streams);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_TRUE(out.prompt_sent) << c.name;
  }
}

// A stop taken as the tool starts keeps a prompt that travels over its input from being sent:
// the tool was started but the turn did not run. A prompt on the command line went out with the
// tool.
TEST(ChildTurn, AStopTakenAsTheToolStartsSendsNoPromptOverItsInput) {
  ::base::testing::TempDir dir;
  class StopAsStarted : public base::SpawnHook {
   public:
    base::FsResult<void> prepare(base::ChildSpec&, const base::SpawnContext&) override {
      return {};
    }
    base::FsResult<std::optional<std::string>> group(const base::ChildProcess&,
                                                     const base::SpawnContext&) override {
      asked_ = true;
      return std::nullopt;
    }
    bool stop_requested() override { return asked_.load(); }

   private:
    std::atomic<bool> asked_{false};
  };
  const auto got = dir.path() / "got";
  for (const bool on_input : {true, false}) {
    StopAsStarted hook;
    std::atomic<bool> no_flag{false};
    TurnJob job = shell_job("cat > '" + got.string() + "'");
    if (on_input) job.stdin_bytes = "the prompt";
    ChildTurnOutput out = run_child_turn(job, TurnContext{&no_flag, &hook});
    EXPECT_EQ(out.status, TurnStatus::Cancelled) << on_input;
    EXPECT_EQ(out.prompt_sent, !on_input) << on_input;
    std::ifstream written(got);
    const std::string text{std::istreambuf_iterator<char>(written), {}};
    EXPECT_EQ(text.find("the prompt"), std::string::npos) << on_input;
  }
}

// What a tool left running when its turn ended ok (a server started on purpose, here one in a
// session of its own and one that re-executed with an empty environment, found by the turn's
// token) goes on and is named; after a failed turn the same is ended and named. So also where this
// process adopts what the tool leaves (a pid namespace's first process, a child subreaper): there
// the leftovers are this process's children once the tool has gone, and found all the same.
TEST(ChildTurn, WhatAnOkTurnLeftGoesOnAndAFailedTurnsIsEnded) {
  const struct {
    const char* name;
    const char* exit;
    TurnStatus status;
    bool kept;
    bool adopted;
  } cases[] = {
      {"ok", "exit 0", TurnStatus::Ok, true, false},
      {"failed", "exit 3", TurnStatus::Nonzero, false, false},
      {"ok, adopted", "exit 0", TurnStatus::Ok, true, true},
      {"failed, adopted", "exit 3", TurnStatus::Nonzero, false, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, c.adopted ? 1 : 0), 0);
    ::base::testing::TempDir dir;
    const auto pids = dir.path() / "pids";
    ChildTurnOutput out = run_child_turn(
        shell_job("setsid sh -c 'echo $$ >> \"$0\"; exec sleep 300' '" + pids.string() +
                  "' </dev/null >/dev/null 2>&1 & setsid sh -c 'echo $$ >> \"$0\"; exec env -i "
                  "/bin/sleep 301' '" +
                  pids.string() + "' </dev/null >/dev/null 2>&1 & until [ -e '" + pids.string() +
                  "' ] && [ $(wc -l < '" + pids.string() + "') -ge 2 ]; do sleep 0.01; done; " +
                  c.exit),
        {});
    const auto left = testing::read_pids(pids, 2);
    ASSERT_EQ(left.size(), 2u) << c.name;
    EXPECT_EQ(out.status, c.status) << c.name;
    const auto& named = c.kept ? out.left_running : out.left_ended;
    EXPECT_TRUE((c.kept ? out.left_ended : out.left_running).empty()) << c.name;
    ASSERT_EQ(named.size(), 2u) << c.name;
    for (const LeftProcess& entry : named) {
      EXPECT_TRUE(entry.pid == left[0] || entry.pid == left[1]) << c.name << entry.pid;
      // The shell (or env) may not have exec'd yet when it was looked at; once it has, it is its
      // sleep.
      EXPECT_TRUE(entry.command == "sleep 300" || entry.command == "/bin/sleep 301" ||
                  entry.command == "env -i /bin/sleep 301" || entry.command.starts_with("sh -c"))
          << c.name << entry.command;
    }
    for (const pid_t pid : left) {
      if (c.kept) {
        EXPECT_TRUE(base::process_alive(pid)) << c.name << pid;
        ::kill(pid, SIGKILL);
      }
      EXPECT_TRUE(testing::process_ended(pid)) << c.name << pid;
      if (c.adopted) (void)::waitpid(pid, nullptr, 0);
    }
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  }
}

// A subshell the tool left in a session of its own with its environment cleared never executes a
// program of its own (it is a copy of the shell, started by fork alone), and holds the turn's token
// as any process the tool started does: it is the turn's, named after an ok turn and ended after a
// failed one, also where this process adopts it once the shell that started it has gone (a pid
// namespace's first process, a child subreaper). There it is this process's child before any exec
// as a start of its own in flight is, and yet none of its own starts. The subshell runs one
// program after another, so that ending the one it runs leaves it going.
TEST(ChildTurn, ASubshellTheToolLeftIsTheTurnsAlsoWhereThisProcessAdoptsIt) {
  const struct {
    const char* name;
    const char* exit;
    bool adopted;
  } cases[] = {
      {"ok", "exit 0", false},
      {"failed", "exit 3", false},
      {"ok, adopted", "exit 0", true},
      {"failed, adopted", "exit 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ok = std::string_view(c.exit) == "exit 0";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, c.adopted ? 1 : 0), 0);
    ::base::testing::TempDir dir;
    const std::string file = (dir.path() / "subshell").string();
    // The subshell tells its own id through a child of its own; the tool ends once the shell that
    // started it has gone (the subshell's parent is then whoever adopted it).
    const std::string script =
        "env -i setsid sh -c '( sh -c \"echo \\$PPID\" > \"$0.t\"; mv \"$0.t\" \"$0\"; "
        "sleep 300; sleep 300 ) & ' '" + file + "' </dev/null >/dev/null 2>&1 & outer=$!; "
        "until [ -e '" + file + "' ]; do sleep 0.01; done; sub=$(cat '" + file + "'); "
        "while [ \"$(cut -d' ' -f4 /proc/$sub/stat)\" = \"$outer\" ]; do sleep 0.01; done; " +
        c.exit;
    ChildTurnOutput out = run_child_turn(shell_job(script), {});
    const auto pids = testing::read_pids(file, 1);
    ASSERT_EQ(pids.size(), 1u);
    const pid_t subshell = pids[0];
    const auto& named = ok ? out.left_running : out.left_ended;
    const bool subshell_named = std::any_of(named.begin(), named.end(), [&](const LeftProcess& p) {
      return p.pid == subshell;
    });
    EXPECT_TRUE(subshell_named);
    if (ok) {
      EXPECT_TRUE(base::process_alive(subshell));
    } else {
      EXPECT_TRUE(testing::process_ended(subshell));
    }
    // Its group (its session's) holds it and whatever it runs.
    const auto stat = base::read_stat_text(subshell);
    const auto links = stat ? base::parse_stat_links(*stat) : std::nullopt;
    if (links) ::kill(-links->group, SIGKILL);
    ::kill(subshell, SIGKILL);
    EXPECT_TRUE(testing::process_ended(subshell));
    (void)base::reap_adopted_orphans();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  }
}

// A helper the tool forgot that, as it is ended, starts another (a trap on SIGTERM) does not leave
// that one behind unnamed: one started in the tool's group is ended whatever the turn came to, so
// that the turn's end leaves nothing in its group; one that leaves the group (started by a helper
// that had left it, or detaching as it starts) is ended after a failed turn and named as kept
// after an ok one, as what the turn left outside its group is. One detaching as it starts may still
// be in the group when the group is looked at again: then it is ended with it; named once, either
// way.
TEST(ChildTurn, WhatALeftoverStartsAsItIsEndedIsEndedOrNamed) {
  const struct {
    const char* name;
    const char* exit;
    const char* helper;  // how the helper is started
    const char* late;    // how its trap starts the late one
    bool may_run;  // may be kept, named running, rather than ended
  } cases[] = {
      {"in the group, ok", "exit 0", "", "", false},
      {"in the group, failed", "exit 3", "", "", false},
      {"in the group, detaching, failed", "exit 3", "", "setsid ", false},
      {"in the group, detaching, ok", "exit 0", "", "setsid ", true},
      {"outside the group, failed", "exit 3", "setsid ", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper's trap runs only if it is scheduled within the grace its SIGTERM gives it: on a
    // loaded machine the SIGKILL may come first, and then there is nothing started late to end,
    // so the turn is run again until its trap did run.
    std::optional<::base::testing::TempDir> dir;
    std::filesystem::path late;
    ChildTurnOutput out;
    for (int attempt = 0; attempt < 20; ++attempt) {
      dir.emplace();
      const std::string ready = (dir->path() / "ready").string();
      late = dir->path() / "late";
      out = run_child_turn(
          shell_job(std::string(c.helper) + "sh -c 'trap \"" + c.late +
                    "sleep 300 </dev/null >/dev/null 2>&1 & echo \\$! >> " + late.string() +
                    ".t; mv " + late.string() + ".t " + late.string() +
                    "; exit 0\" TERM; echo $$ >> " + ready +
                    "; while :; do sleep 0.01; done' </dev/null >/dev/null 2>&1 &\n"
                    "until [ -s '" + ready + "' ]; do sleep 0.01; done\n" + c.exit),
          {});
      // The turn has ended what its group held: a trap that ran has written its file by now.
      if (std::filesystem::exists(late)) break;
    }
    const auto started = testing::read_pids(late, 1);
    ASSERT_EQ(started.size(), 1u);
    const auto names = [&](const std::vector<LeftProcess>& list) {
      return std::count_if(list.begin(), list.end(),
                           [&](const LeftProcess& p) { return p.pid == started.front(); });
    };
    const bool kept = names(out.left_running) == 1;
    EXPECT_EQ(names(out.left_running) + names(out.left_ended), 1);
    EXPECT_TRUE(!kept || c.may_run);
    if (kept) {
      EXPECT_TRUE(base::process_alive(started.front()));
    } else {
      EXPECT_TRUE(testing::process_ended(started.front()));
    }
    ::kill(started.front(), SIGKILL);
    EXPECT_TRUE(testing::process_ended(started.front()));
  }
}

TEST(ChildTurn, TheProcessWideFlagCancelsEveryLaterWait) {
  raise_cancel_for_testing();
  ChildTurnOutput out = run_child_turn(shell_job("sleep 30"), {});
  reset_cancel_for_testing();
  EXPECT_EQ(out.status, TurnStatus::Cancelled);
}

TEST(ChildTurn, StandardInputIsFedWhileOutputIsDrained) {
  // The stand-in prints far more than a pipe holds before it reads anything.
  TurnJob job = shell_job("head -c 300000 /dev/zero; wc -c");
  job.stdin_bytes = std::string(500000, 'x');
  ChildTurnOutput out = run_child_turn(job, {});
  ASSERT_EQ(out.status, TurnStatus::Ok) << out.stderr_text;
  EXPECT_EQ(out.stdout_text.size(), 300000u + 7u);
  EXPECT_EQ(out.stdout_text.substr(300000), "500000\n");

  const struct {
    std::optional<std::string> stdin_bytes;
    const char* expected;
  } cases[] = {{std::nullopt, "/dev/null|0\n"}, {std::string(), "pipe|0\n"}};
  for (const auto& c : cases) {
    TurnJob reader = shell_job(
        "case $(readlink /proc/$$/fd/0) in pipe:*) k=pipe;; *) k=$(readlink /proc/$$/fd/0);; "
        "esac; printf '%s|' $k; wc -c");
    reader.stdin_bytes = c.stdin_bytes;
    ChildTurnOutput read = run_child_turn(reader, {});
    EXPECT_EQ(read.stdout_text, c.expected);
  }

  // A stand-in that closes its input at once: the writer's EPIPE ends the writing quietly.
  TurnJob closer = shell_job("exec 0<&-; echo closed");
  closer.stdin_bytes = std::string(1 << 20, 'y');
  EXPECT_EQ(run_child_turn(closer, {}).stdout_text, "closed\n");
}

// The child writes its second line only once the first was handled and the gate then held shut
// for a while, so a chunk stamped at its arrival is stamped at least that much later.
TEST(ChildTurn, ChunksAreLinesStampedAtTheirArrival) {
  ::base::testing::TempDir dir;
  const ::base::testing::GateFile gate(dir.path() / "gate");
  const TurnStreams open_after_a_while{.on_line = [&](std::string_view line) {
    if (line == "one") {
      std::this_thread::sleep_for(300ms);
      gate.open();
    }
    return false;
  }};
  ChildTurnOutput out =
      run_child_turn(shell_job("echo one; " + gate.shell_wait() + "printf 'two\\nthree\\377'"), {},
                     open_after_a_while);
  ASSERT_EQ(out.chunks.size(), 3u) << out.stderr_text;
  EXPECT_EQ(out.chunks[0].bytes, "one\n");
  EXPECT_EQ(out.chunks[1].bytes, "two\n");
  EXPECT_EQ(out.chunks[2].bytes, "three\377");  // the tail, kept byte for byte
  EXPECT_EQ(out.stdout_text, "one\ntwo\nthree\xEF\xBF\xBD");
  // Whole milliseconds since the start: the 300 ms between the readings lose at most one.
  EXPECT_GE(ms(out.chunks[1].elapsed_ms), ms(out.chunks[0].elapsed_ms) + 299u);
  EXPECT_EQ(out.chunks[0].at.size(), 24u);
  EXPECT_LE(out.started_at, out.chunks[0].at);
  EXPECT_LE(out.chunks[0].at, out.chunks[1].at);
}

// The grandchild is stopped, not waited for: its sleep never ends on its own. The child exits
// once the grandchild has written its line.
TEST(ChildTurn, AGrandchildHoldingThePipesIsStoppedAfterTheExit) {
  ::base::testing::TempDir dir;
  const auto pids = dir.path() / "pids";
  const auto finished = dir.path() / "finished";
  const ::base::testing::GateFile written(dir.path() / "written");
  ChildTurnOutput out = run_child_turn(
      shell_job("(echo late; " + written.shell_open() + "sleep 30; : > '" + finished.string() +
                "') & echo $! > '" + pids.string() + "'; " + written.shell_wait() + "echo early"),
      {});
  EXPECT_EQ(out.status, TurnStatus::Ok);
  EXPECT_NE(out.stdout_text.find("early\n"), std::string::npos);
  EXPECT_NE(out.stdout_text.find("late\n"), std::string::npos);
  const auto grandchild = testing::read_pids(pids, 1);
  ASSERT_EQ(grandchild.size(), 1u);
  EXPECT_TRUE(testing::process_ended(grandchild[0]));
  EXPECT_FALSE(std::filesystem::exists(finished));
}

TEST(ChildTurn, WorkingDirectorySetsPwdAndRemovalsWin) {
  ::base::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub" / "dir");
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  TurnJob job = shell_job("printf '%s|%s|%s' \"$PWD\" \"$(pwd -P)\" \"${GONE-unset}\"");
  job.cwd = "sub/dir";
  job.env = {{"GONE", "x"}};
  job.env_remove = {"GONE"};
  ChildTurnOutput out = run_child_turn(job, {});
  std::filesystem::current_path(here);
  const std::string abs = (dir.path() / "sub/dir").string();
  EXPECT_EQ(out.stdout_text, abs + "|" + abs + "|unset");
}

TEST(ChildTurn, CancelledTurnOutputStartsNothing) {
  TurnJob job;
  job.argv = {"codex", "exec"};
  ChildTurnOutput out = cancelled_turn_output(job);
  EXPECT_EQ(out.status, TurnStatus::Cancelled);
  EXPECT_EQ(out.error,
            "`codex` was cancelled before bridlewick started it. Suggestion: re-run when the work "
            "should complete");
  EXPECT_EQ(ms(out.duration_ms), 0u);
  EXPECT_EQ(out.finished_at, out.started_at);
}

// A host hook: adds to the command, sees the child, and may move it into another group, which
// the driver then signals alone, or refuse it.
class RecordingHook : public base::SpawnHook {
 public:
  bool move_group = false;
  bool refuse = false;
  pid_t seen = 0;
  std::optional<base::SpawnContext> told;
  base::FsResult<void> prepare(base::ChildSpec& command,
                               const base::SpawnContext& context) override {
    told = context;
    if (refuse) return std::unexpected(base::FsError::own("not in this member"));
    command.env_add.emplace_back("HOOKED", "yes");
    if (move_group)
      command.pre_exec.push_back(
          [] { return ::setpgid(0, ::getpgid(::getppid())) == 0 ? 0 : errno; });
    return {};
  }
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess& child,
                                                   const base::SpawnContext&) override {
    seen = child.pid();
    return std::nullopt;
  }
};

TEST(ChildTurn, TheSpawnHookPreparesAndSeesTheChild) {
  RecordingHook hook;
  auto spawned = spawn_child(
      build_child_command(shell_job("printf '%s' \"$HOOKED\""), StdinMode::Null), &hook);
  ASSERT_TRUE(spawned);
  EXPECT_EQ(hook.seen, spawned->pid());
  EXPECT_EQ(hook.told, (base::SpawnContext{"turn", "/bin/sh", false}));
  EXPECT_EQ(spawned->scope(), base::SignalScope::group);
  LiveProcess process = std::move(*spawned);
  auto ended = process.child().run({});
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, base::StreamEnd::exited);
  EXPECT_EQ(finish_child(std::move(process), false).stdout_text, "yes");

  // Stopped alone, so that this test's group survives; what the child started is found by the
  // turn's mark and ended too (the shell waits for its sleep rather than becoming it).
  hook.move_group = true;
  ::base::testing::TempDir dir;
  const auto started = dir.path() / "started";
  auto moved = spawn_child(
      build_child_command(shell_job("sleep 300 & echo $! > '" + started.string() + "'; wait"),
                          StdinMode::Null),
      &hook);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->scope(), base::SignalScope::process);
  const pid_t pid = moved->pid();
  const auto sleeper = testing::read_pids(started, 1);
  { LiveProcess dropped = std::move(*moved); }
  EXPECT_TRUE(testing::process_ended(pid));
  ASSERT_EQ(sleeper.size(), 1u);
  EXPECT_TRUE(testing::process_ended(sleeper[0]));

  // A refusal is the turn's spawn error, and nothing was started.
  hook.move_group = false;
  hook.refuse = true;
  hook.seen = 0;
  ChildTurnOutput refused = run_child_turn(shell_job("echo never"), TurnContext{nullptr, &hook});
  EXPECT_EQ(refused.status, TurnStatus::SpawnError);
  EXPECT_EQ(refused.error,
            spawn_error_message("/bin/sh",
                                "the host's spawn hook could not prepare it: not in this member"));
  EXPECT_EQ(hook.seen, 0);
}

// A tool another thread of this process is starting holds a copy of every descriptor of this
// process until its exec, the token of a turn that is ending included: it is never taken for what
// that turn left, which the turn's end would kill.
TEST(ChildTurn, AToolStillStartingIsNeverAnotherTurnsLeftover) {
  TurnTie tie{own_driver_mark_scope() + "/900001", std::nullopt, std::nullopt};
  auto token = base::make_process_token(tie.mark);
  ASSERT_TRUE(token) << token.error().text;
  tie.token = token->id;
  base::ChildSpec starting;
  starting.program = "true";
  starting.stdout_mode = base::ChildStdio::null;
  starting.stderr_mode = base::ChildStdio::null;
  // Held before its exec, as a start on a loaded machine is held there a while.
  starting.exec_wait = std::chrono::milliseconds(50);
  starting.pre_exec.push_back([] {
    for (;;) ::pause();
    return 0;
  });
  auto held = base::ChildProcess::spawn(starting);
  ASSERT_TRUE(held) << held.error().text;
  // It holds the token: a process of the turn's own (a tool's descendant) would be found by it.
  const auto owned = find_turn_processes(tie);
  for (const auto& process : owned.all()) EXPECT_NE(process.pid, held->pid());
  ::kill(held->pid(), SIGKILL);
  (void)held->wait();
}

TEST(ChildTurn, ADeadlineAlreadyPassedNeedsNoWait) {
  auto spawned = spawn_child(build_child_command(shell_job("exit 0"), StdinMode::Null), nullptr);
  ASSERT_TRUE(spawned);
  LiveProcess process = std::move(*spawned);
  std::this_thread::sleep_for(50ms);
  base::RunUntil until;
  until.deadline = MonoClock::now() - 1ms;
  auto ended = process.child().run(until);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, base::StreamEnd::deadline_passed);
  finish_child(std::move(process), true);
}

TEST(ChildTurn, CancelHandlersAreInstalledOnlyWhenTheCallerAsks) {
  auto current = [] {
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
  };
  const auto before = current();
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& line) { warnings.push_back(line); };
  install_cancel_handlers_if_asked(false, false, warn);
  EXPECT_EQ(current(), before);
  install_cancel_handlers_if_asked(true, true, warn);  // a dry run starts no harness
  EXPECT_EQ(current(), before);
  EXPECT_TRUE(warnings.empty());
}

// A second SIGINT ends the process with 130, but only after the harness groups were killed.
TEST(ChildTurnDeathTest, ASecondSignalKillsHarnessGroupsAndExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death-test child runs this test again from the start, so the file is named after the
  // process that runs the assertions: the child's parent.
  auto pid_file = [](pid_t owner) {
    return std::filesystem::temp_directory_path() /
           ("bridlewick-second-signal-" + std::to_string(owner));
  };
  const auto pids = pid_file(::getpid());
  std::filesystem::remove(pids);
  EXPECT_EXIT(
      {
        const auto file = pid_file(::getppid());
        if (!install_cancel_handlers()) std::exit(2);
        auto spawned = spawn_child(
            build_child_command(shell_job("sleep 300 & echo $! > '" + file.string() + "'; wait"),
                                StdinMode::Null),
            nullptr);
        if (testing::read_pids(file, 1).empty()) std::exit(3);
        ::raise(SIGINT);
        ::raise(SIGINT);
        // The handler exits; only one that never does lets this wait run out.
        std::this_thread::sleep_for(::base::testing::kHangBound);
        std::exit(1);
      },
      ::testing::ExitedWithCode(130), "");
  const auto grandchildren = testing::read_pids(pids, 1);
  ASSERT_EQ(grandchildren.size(), 1u);
  EXPECT_TRUE(testing::process_ended(grandchildren[0]));
  std::filesystem::remove(pids);
}

}  // namespace
}  // namespace bridlewick
