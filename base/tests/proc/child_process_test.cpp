#include "base/proc/child_process.hpp"
#include "base/proc/ownership_marks.hpp"
#include "base/proc/process_token.hpp"
#include "base/proc/streaming_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.hpp"
#include "base/testing/forked_run.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

TEST(ChildProcessTest, CapturesBothStreamsAndTheExitCode) {
  auto run = run_captured(shell("printf 'out'; printf 'err' >&2; exit 7"));
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->stdout_bytes, "out");
  EXPECT_EQ(run->stderr_bytes, "err");
  EXPECT_EQ(run->status, (ExitStatus{7, std::nullopt}));
  EXPECT_FALSE(run->timed_out);
}

TEST(ChildProcessTest, AppliesEnvironmentAdditionsWorkingDirectoryAndOwnGroup) {
  ChildSpec spec =
      shell("printf '%s|%s|' \"$TL_CHILD_TEST\" \"$(pwd)\"; cut -d' ' -f5 /proc/$$/stat");
  spec.env_add = {{"TL_CHILD_TEST", "a value"}};
  spec.cwd = "/";
  auto run = run_captured(spec);
  ASSERT_TRUE(run) << run.error().text;
  const std::string prefix = "a value|/|";
  ASSERT_EQ(run->stdout_bytes.rfind(prefix, 0), 0u) << run->stdout_bytes;
  // Its own process group: not this process's.
  EXPECT_NE(std::stol(run->stdout_bytes.substr(prefix.size())), static_cast<long>(::getpgrp()));
}

TEST(ChildProcessTest, AClearedEnvironmentKeepsOnlyTheNamedVariables) {
  ::setenv("TL_CHILD_KEPT", "kept", 1);
  ::setenv("TL_CHILD_DROPPED", "dropped", 1);
  ChildSpec spec = shell("printf '%s|%s|%s' \"$TL_CHILD_KEPT\" \"$TL_CHILD_DROPPED\" \"$TL_SET\"");
  spec.program = "/bin/sh";
  spec.inherit_env = false;
  spec.env_keep = {"TL_CHILD_KEPT", "TL_CHILD_ABSENT"};
  spec.env_add = {{"TL_SET", "set"}};
  auto run = run_captured(spec);
  ::unsetenv("TL_CHILD_KEPT");
  ::unsetenv("TL_CHILD_DROPPED");
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->stdout_bytes, "kept||set");
}

TEST(ChildProcessTest, AnOutputCapKeepsThePrefixAndDrainsTheRest) {
  // Far more than a pipe holds, so a child left undrained would never finish.
  auto run = run_captured(shell("head -c 300000 /dev/zero; printf 'ab' >&2; exit 3"), {}, {}, 1000);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->stdout_bytes, std::string(1000, '\0'));
  EXPECT_TRUE(run->stdout_cut);
  EXPECT_EQ(run->stderr_bytes, "ab");
  EXPECT_FALSE(run->stderr_cut);
  EXPECT_TRUE(run->status.exited_with(3));
}

TEST(ChildProcessTest, WritesStandardInputAndSurvivesAReaderThatLeaves) {
  ChildSpec spec;
  spec.program = "cat";
  const std::string big(1 << 20, 'x');
  auto run = run_captured(spec, big);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->stdout_bytes.size(), big.size());

  // The child ends without reading: the write fails quietly instead of raising SIGPIPE here.
  auto quits = run_captured(shell("exit 0"), big);
  ASSERT_TRUE(quits) << quits.error().text;
  EXPECT_EQ(quits->status.code, 0);
}

TEST(ChildProcessTest, AnExchangeFeedsAChildThatWritesMuchBeforeItReads) {
  // Two megabytes on each output stream before the child reads a byte: written in turns with
  // the draining, so neither side stalls on a full pipe.
  ChildSpec spec =
      shell("head -c 2097152 /dev/zero; head -c 2097152 /dev/zero >&2; wc -c | tr -d ' ' >&2");
  spec.stdin_mode = ChildStdio::pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().text;
  const std::string request(4 << 20, 'r');
  auto exchanged = exchange_with_child(*child, request, ExchangeLimits{.stdin_error_ends = true});
  ASSERT_TRUE(exchanged) << exchanged.error().text;
  EXPECT_FALSE(exchanged->stdin_error);
  EXPECT_EQ(exchanged->stdout_bytes.size(), 2097152u);
  EXPECT_EQ(exchanged->stderr_bytes.size(), 2097152u + 8);
  EXPECT_TRUE(exchanged->stderr_bytes.ends_with("4194304\n"));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0));
}

TEST(ChildProcessTest, AnExchangeReportsAReaderThatLeft) {
  ChildSpec spec = shell("exec 0<&-; sleep 300");
  spec.stdin_mode = ChildStdio::pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().text;
  const auto started = std::chrono::steady_clock::now();
  auto exchanged = exchange_with_child(*child, std::string(1 << 20, 'r'),
                                       ExchangeLimits{.stdin_error_ends = true});
  ASSERT_TRUE(exchanged) << exchanged.error().text;
  ASSERT_TRUE(exchanged->stdin_error);
  EXPECT_EQ(exchanged->stdin_error->text, "Broken pipe (os error 32)");
  // Only waiting for the sleep would pass the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::kHangBound);
}

TEST(ChildProcessTest, StandardInputIsTheNullDeviceByDefault) {
  auto run = run_captured(shell("readlink /proc/$$/fd/0"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes, "/dev/null\n");
}

TEST(ChildProcessTest, TimeLimitKillsTheWholeGroup) {
  // The grandchild keeps the output pipe open; only killing the group ends the read, before the
  // grandchild's sleep ends and it prints.
  auto run = run_captured(shell("(sleep 30; echo finished) & sleep 30"), {}, 100ms);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal, SIGKILL);
  EXPECT_EQ(run->stdout_bytes, "");
}

TEST(ChildProcessTest, AProgramThatCannotStartIsRefusedWithTheSystemsError) {
  ChildSpec spec;
  spec.program = "/nonexistent/program";
  auto child = ChildProcess::spawn(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text, "No such file or directory (os error 2)");
  spec.program = "true";
  spec.cwd = "/nonexistent-dir";
  EXPECT_FALSE(ChildProcess::spawn(spec));
}

TEST(ChildProcessTest, WaitForAndDroppingAnUnreapedChild) {
  ChildSpec spec = shell("sleep 30");
  spec.stdout_mode = ChildStdio::null;
  spec.stderr_mode = ChildStdio::null;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  auto early = child->wait_for(20ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  { ChildProcess dropped = std::move(*child); }
  // Killed and reaped: the id no longer names a process of ours.
  EXPECT_NE(::kill(pid, 0), 0);

  auto quick = ChildProcess::spawn(shell("exit 3"));
  ASSERT_TRUE(quick);
  auto ended = quick->wait_for(testing::kHangBound);
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->code, 3);
}

TEST(ChildProcessTest, EnvironmentPairsLaterWinAndRemovalsWinOverPairs) {
  ::setenv("TL_CHILD_INHERITED", "inherited", 1);
  ChildSpec spec =
      shell("printf '%s|%s|%s' \"$TL_A\" \"${TL_B-unset}\" \"${TL_CHILD_INHERITED-unset}\"");
  spec.env_add = {{"TL_A", "first"}, {"TL_B", "b"}, {"TL_A", "second"}};
  spec.env_remove = {"TL_B", "TL_CHILD_INHERITED"};
  auto run = run_captured(spec);
  ::unsetenv("TL_CHILD_INHERITED");
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->stdout_bytes, "second|unset|unset");
}

TEST(ChildProcessTest, PreExecStepsRunInTheChildAndTheirFailureFailsTheSpawn) {
  ChildSpec spec = shell("printf '%s' \"$(umask)\"");
  spec.pre_exec.push_back([] {
    ::umask(077);
    return 0;
  });
  auto run = run_captured(spec);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->stdout_bytes, "0077");

  ChildSpec failing = shell("exit 0");
  failing.pre_exec.push_back([] { return EPERM; });
  auto refused = ChildProcess::spawn(failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, EPERM);
}

TEST(ChildProcessTest, AScriptWhoseInterpreterIsMissingIsRefusedAtSpawn) {
  char dir_pattern[] = "/tmp/tl-child-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_pattern), nullptr);
  const std::filesystem::path script = std::filesystem::path(dir_pattern) / "tool";
  {
    std::FILE* file = std::fopen(script.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("#!/nonexistent/interpreter\necho never\n", file);
    std::fclose(file);
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ChildSpec spec;
  spec.program = script.string();
  auto child = ChildProcess::spawn(spec);
  std::filesystem::remove_all(dir_pattern);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().os_error, ENOENT);
}

TEST(ChildProcessTest, WaitKeepsTheRawStatus) {
  auto child = ChildProcess::spawn(shell("kill -9 $$"));
  ASSERT_TRUE(child);
  auto ended = child->wait_for(testing::kHangBound);
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
  ASSERT_TRUE(child->raw_status());
  EXPECT_TRUE(WIFSIGNALED(*child->raw_status()));
}

TEST(ChildProcessTest, ANewSessionMakesTheChildItsSessionLeader) {
  ChildSpec spec;
  spec.program = "sleep";
  spec.args = {"5"};
  spec.new_session = true;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
}

// A process started as no work's carries nothing a clean-up finds work by, on either way of
// starting it: no ownership mark, no inherited descriptor (a token kept across exec here too, as
// a driver inside a turn holds its turn's), and a session of its own. A step may still keep a
// descriptor on purpose.
TEST(ChildProcessTest, AnUnownedChildShedsMarksDescriptorsAndTheCallersSession) {
  auto token = make_process_token("unowned-test");
  ASSERT_TRUE(token) << token.error().text;
  ASSERT_EQ(keep_across_exec(token->fd.get()), 0);
  int kept_pipe[2];
  ASSERT_EQ(::pipe2(kept_pipe, O_CLOEXEC), 0);
  UniqueFd kept_read(kept_pipe[0]);
  UniqueFd kept_write(kept_pipe[1]);
  const std::string token_fd = std::to_string(token->fd.get());
  const std::string kept_fd = std::to_string(kept_read.get());
  for (const auto& var : kOwnershipMarkVars) ::setenv(std::string(var).c_str(), "inherited", 1);
  struct Case {
    const char* name;
    bool with_step;
  };
  for (const Case& c : {Case{"sharing memory", false}, Case{"forked for a step", true}}) {
    SCOPED_TRACE(c.name);
    const std::string held_line = "[ -e /proc/$$/fd/" + token_fd + " ] && echo token-held; ";
    const std::string kept_line = "[ -e /proc/$$/fd/" + kept_fd + " ] && echo step-kept; ";
    ChildSpec spec = shell(
        "echo \"marks=${BRIDLEWICK_TURN-}${TESSALOOM_SCRATCH_DIR-}${TESSALOOM_DETACH_ID_FD-}\"; "
        "echo \"other=$KEPT_VAR\"; " +
        held_line + kept_line + "echo \"leader=$(cut -d' ' -f6 /proc/$$/stat)\"; echo \"pid=$$\"");
    spec.env_add = {{"KEPT_VAR", "yes"}, {std::string(kTurnMarkVar), "added"}};
    spec.unowned = true;
    if (c.with_step) {
      const int fd = kept_read.get();
      spec.pre_exec.push_back([fd] { return keep_across_exec(fd); });
    }
    auto run = run_captured(spec);
    ASSERT_TRUE(run) << run.error().text;
    const std::string& out = run->stdout_bytes;
    EXPECT_NE(out.find("marks=\n"), std::string::npos) << out;
    EXPECT_NE(out.find("other=yes\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("token-held"), std::string::npos) << out;
    EXPECT_EQ(out.find("step-kept") != std::string::npos, c.with_step) << out;
    const std::size_t pid_at = out.find("pid=");
    ASSERT_NE(pid_at, std::string::npos) << out;
    const std::string pid = out.substr(pid_at + 4, out.find('\n', pid_at) - pid_at - 4);
    EXPECT_NE(out.find("leader=" + pid + "\n"), std::string::npos) << out;
  }
  for (const auto& var : kOwnershipMarkVars) ::unsetenv(std::string(var).c_str());
}

// One "SigXxx:" mask of /proc/<pid>/status as a number.
std::uint64_t status_mask(const std::string& status, const std::string& field) {
  const std::size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

std::uint64_t bit_of(int sig) {
  return 1ULL << (sig - 1);
}

void count_signal(int) {}

// Whichever way the child is started (sharing this process's memory, or forked so that a step can
// run), it starts its program with no signal blocked, SIGPIPE and SIGXFSZ at their defaults, what
// else this process ignores still ignored, and none of this process's handlers.
TEST(ChildProcessTest, TheProgramStartsWithCleanSignalsWhateverThisProcessHolds) {
  struct sigaction handler {};
  handler.sa_handler = count_signal;
  sigemptyset(&handler.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_usr1 {
  }, old_usr2{}, old_pipe{}, old_xfsz{};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_xfsz), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  for (const bool with_step : {false, true}) {
    SCOPED_TRACE(with_step ? "forked" : "sharing memory");
    ChildSpec spec;
    spec.program = "cat";
    spec.args = {"/proc/self/status"};
    if (with_step) spec.pre_exec.push_back([] { return 0; });
    auto run = run_captured(spec);
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(status_mask(run->stdout_bytes, "SigBlk"), 0u);
    EXPECT_EQ(status_mask(run->stdout_bytes, "SigCgt"), 0u);
    const std::uint64_t ignored = status_mask(run->stdout_bytes, "SigIgn");
    EXPECT_EQ(ignored & bit_of(SIGUSR2), bit_of(SIGUSR2));
    EXPECT_EQ(ignored & bit_of(SIGPIPE), 0u);
    EXPECT_EQ(ignored & bit_of(SIGXFSZ), 0u);
  }
  // This thread's own mask and handlers are as they were.
  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old_mask, &now), 0);
  EXPECT_EQ(sigismember(&now, SIGTERM), 1);
  EXPECT_EQ(sigismember(&now, SIGUSR1), 0);
  struct sigaction usr1_now {};
  ASSERT_EQ(::sigaction(SIGUSR1, &old_usr1, &usr1_now), 0);
  EXPECT_EQ(usr1_now.sa_handler, count_signal);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGXFSZ, &old_xfsz, nullptr);
}

// Where a handler of this process writes when it runs: a byte there means it ran, in this process
// or in a child that still had it.
int handler_ran_fd = -1;

void note_handler_ran(int) {
  const char byte = 1;
  (void)!::write(handler_ran_fd, &byte, 1);
}

// A signal that reaches a child between its fork and its exec (here sent by the child's own step,
// as a stop sent to its group or its pid would reach it there) never runs this process's handler
// in the child, where it would act for this process a second time: it takes its default course
// once the child is in its own group, and the child ends by it without running its program.
TEST(ChildProcessTest, ASignalBeforeTheExecRunsNoneOfThisProcesssHandlers) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  handler_ran_fd = fds[1];
  for (const int sig : {SIGINT, SIGTERM, SIGUSR1}) {
    SCOPED_TRACE(sig);
    struct sigaction handler {};
    handler.sa_handler = note_handler_ran;
    sigemptyset(&handler.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(::sigaction(sig, &handler, &old), 0);
    ChildSpec spec = shell("exit 0");
    spec.stdout_mode = ChildStdio::null;
    spec.stderr_mode = ChildStdio::null;
    spec.pre_exec.push_back([sig] { return ::raise(sig) == 0 ? 0 : errno; });
    auto child = ChildProcess::spawn(spec);
    ASSERT_TRUE(child) << child.error().text;
    auto status = child->wait();
    ::sigaction(sig, &old, nullptr);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, sig) << "the child ran its program";
    char byte = 0;
    EXPECT_EQ(::read(fds[0], &byte, 1), -1) << "this process's handler ran in the child";
  }
  handler_ran_fd = -1;
  ::close(fds[0]);
  ::close(fds[1]);
}

void ignore_job_signal(int) {}

// Ctrl-Z and `fg` while children start: a terminal stops and continues the whole foreground group
// (SIGTSTP, SIGTTIN, SIGTTOU, then SIGCONT), a child still in it before its own group included.
// A stop that reached the child there is its parent's to act on: the child drops it, so that none
// is left stopped in a group of its own that `fg` never reaches. Run in a process of its own that
// leads a group of its own (the storm never reaches the test's runner), by both ways of starting.
// Whatever the storm's timing, no child ever stops; before children dropped every such signal,
// most storms stranded some.
TEST(ChildProcessTest, AJobControlStormDuringStartsStrandsNoChild) {
  const ::base::testing::ForkedRun storm = ::base::testing::run_forked([](std::string& stranded) {
    // The stops reach this process too: handled (and so reset to their defaults in every child
    // before its program runs), never ignored (which a child would keep).
    struct sigaction handled {};
    handled.sa_handler = ignore_job_signal;
    handled.sa_flags = SA_RESTART;
    sigemptyset(&handled.sa_mask);
    for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) ::sigaction(sig, &handled, nullptr);
    if (::setpgid(0, 0) != 0) {
      stranded = "cannot lead a group";
      return 1;
    }
    std::atomic<bool> done{false};
    std::thread sender([&] {
      while (!done.load()) {
        for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) ::kill(0, sig);
      }
    });
    for (int i = 0; i < 60; ++i) {
      ChildSpec spec = shell("exit 0");
      spec.stdout_mode = ChildStdio::null;
      spec.stderr_mode = ChildStdio::null;
      if (i % 2 == 1) spec.pre_exec.push_back([] { return 0; });
      auto child = ChildProcess::spawn(spec);
      if (!child) {
        stranded += "a start failed: " + child.error().text + "\n";
        continue;
      }
      // Ends or stops: either is an event, whenever it comes.
      siginfo_t info{};
      int waited = 0;
      do {
        waited =
            ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WSTOPPED | WNOWAIT);
      } while (waited != 0 && errno == EINTR);
      if (waited != 0) {
        stranded += "a child could not be waited on\n";
        continue;
      }
      if (info.si_code == CLD_STOPPED) {
        stranded += (i % 2 == 1 ? "forked" : "shared") + std::string(" child ") +
                    std::to_string(i) + " stopped by signal " + std::to_string(info.si_status) +
                    "\n";
        ::kill(child->pid(), SIGKILL);
      }
      (void)child->wait();
    }
    done.store(true);
    sender.join();
    return 0;
  });
  // A child stopped before its exec holds its start for good (the start returns once the program
  // runs): the storm then stalls.
  EXPECT_FALSE(storm.stalled) << "a start never returned: its child was left stopped before its exec";
  EXPECT_TRUE(storm.ok()) << "wait status " << storm.wait_status;
  EXPECT_EQ(storm.report, "");
}

// A start bounded by `exec_wait` is not held by an exec that hangs: the child still before its
// exec is given as started once the bound is over, and is there to be ended.
TEST(ChildProcessTest, ABoundedStartDoesNotWaitForAnExecThatHangs) {
  ChildSpec spec = shell("exit 0");
  spec.stdout_mode = ChildStdio::null;
  spec.stderr_mode = ChildStdio::null;
  spec.exec_wait = 50ms;
  spec.pre_exec.push_back([] {
    for (;;) ::pause();
    return 0;
  });
  auto held = ChildProcess::spawn(spec);
  ASSERT_TRUE(held) << held.error().text;
  auto still = held->wait_for(0ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the held child ended";
  ::kill(held->pid(), SIGKILL);
  auto ended = held->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);

  // A child that does execute within the bound is started as any other, and a program that
  // cannot start is still refused.
  ChildSpec quick = shell("exit 3");
  quick.exec_wait = 60s;
  auto run = run_captured(quick);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->status.exited_with(3));
  ChildSpec missing;
  missing.program = "/no/such/program";
  missing.exec_wait = 60s;
  auto refused = ChildProcess::spawn(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, ENOENT);
}

// Children started from many threads at once each run their own program and report their own
// failure: nothing of one start leaks into another's.
TEST(ChildProcessTest, StartsFromManyThreadsAtOnceKeepTheirOwnResults) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 4 == 3) {
          ChildSpec missing;
          missing.program = "tl-no-such-program-" + std::to_string(t);
          auto refused = ChildProcess::spawn(missing);
          if (refused || refused.error().os_error != ENOENT) wrong[t] += "a missing program ran; ";
          continue;
        }
        const int code = (t * kEach + i) % 200;
        auto run = run_captured(
            shell("printf " + std::to_string(code) + "; exit " + std::to_string(code)));
        if (!run) {
          wrong[t] += run.error().text + "; ";
        } else if (run->stdout_bytes != std::to_string(code) || !run->status.exited_with(code)) {
          wrong[t] += "start " + std::to_string(i) + " answered " + run->stdout_bytes + "; ";
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
}

// A process started with its standard input closed hands out descriptor 0 to the next pipe; the
// child still gets each stream joined where it belongs.
TEST(ChildProcessTest, PipesThatLandOnTheStandardDescriptorsStillJoinTheRightStreams) {
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ::close(STDIN_FILENO);
  auto run = run_captured(shell("cat; printf err >&2"), std::string_view("in"));
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->stdout_bytes, "in");
  EXPECT_EQ(run->stderr_bytes, "err");
}

}  // namespace
}  // namespace base
