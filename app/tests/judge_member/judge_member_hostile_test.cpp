// Judge members whose supervisor or judge command misbehaves, run by the built program: a command
// that leaves a helper holding its output, one that hides from the run's marks and never ends,
// and one that floods its reply or its standard error. The run ends, one signal ends it, nothing
// of it is left, and what it keeps and writes stays bounded.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tests/judge_member/judge_member_fixture.hpp"
#include "base/fs/file_read.hpp"

namespace tessaloom::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Answers every request with one line that serves the supervisor, the judge and the assessment
// alike. The request whose op is $HOSTILE_OP first does what $HOSTILE does to it.
constexpr const char* kHostileCommand = R"sh(#!/bin/sh
req=$(cat)
case "$req" in
  "{\"op\":\"$HOSTILE_OP\""*) eval "$HOSTILE" ;;
esac
printf '%s\n' '{"completion":true,"reason":"done","value":true,"text":"ok"}'
)sh";

// What a hostile command does. The processes it leaves drop the run's own mark, so that only
// their group can reach them, and take HOSTILE_MARK (from the run's HOSTILE_TAG) so that the test
// finds them and nothing else.
constexpr const char* kLeavesAHelper =
    "( exec env -u TESSALOOM_SCRATCH_DIR HOSTILE_MARK=\"$HOSTILE_TAG\" sleep 100000 ) &";
constexpr const char* kHidesAndNeverEnds =
    "exec env -u TESSALOOM_SCRATCH_DIR HOSTILE_MARK=\"$HOSTILE_TAG\" sleep 100000";
constexpr const char* kFloodsItsReply = "head -c 100000000 /dev/zero | tr '\\0' x; exit 0";
constexpr const char* kFloodsStandardError = "head -c 200000000 /dev/zero | tr '\\0' e >&2; exit 1";

// What a sanitizer's shadow adds to each byte the program touches, for a figure of its memory:
// ThreadSanitizer's is several times the byte, AddressSanitizer's an eighth (within the slack).
#if defined(__SANITIZE_THREAD__)
constexpr long kShadowPerByte = 4;
#else
constexpr long kShadowPerByte = 0;
#endif

// The live processes whose environment holds `entry`.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto environ = base::read_file_limited(proc.path() / "environ", 1 << 20);
    if (!environ) continue;
    if (("\0" + *environ + '\0').find('\0' + entry + '\0') != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// A run of the program measured from outside: its exit code, the most memory it held and how
// long it took.
struct MeasuredRun {
  int code = -1;
  long max_rss_kib = 0;
  double seconds = 0;
};

class JudgeMemberHostile : public JudgeMemberRun {
 protected:
  void SetUp() override {
    JudgeMemberRun::SetUp();
    write_file(root() / "hostile" / "answer.sh", kHostileCommand);
    ::chmod((root() / "hostile" / "answer.sh").c_str(), 0755);
    add_env("HOSTILE_TAG", mark_);
    add_env("TESSALOOM_STALL_TIMEOUT", "5");
    write_graph(
        {"{command: [sh, '" + (root() / "hostile" / "answer.sh").string() + "'], label: hostile}"});
  }

  void TearDown() override {
    for (const pid_t pid : processes_with("HOSTILE_MARK=" + mark_)) ::kill(pid, SIGKILL);
  }

  // The command misbehaves as `what` says when asked for `op`.
  void make_hostile(const std::string& op, const std::string& what) {
    set_env("HOSTILE_OP", op);
    set_env("HOSTILE", what);
  }

  std::vector<pid_t> left_behind() const { return processes_with("HOSTILE_MARK=" + mark_); }

  // `tessaloom run` to its end (within two minutes), measured.
  MeasuredRun measured_run() {
    base::ChildSpec spec =
        tessaloom_spec({"run", "graph.yaml", "--task", "the run's task"}, runs(), root(), env());
    spec.stdout_mode = base::ChildStdio::null;
    spec.stderr_mode = base::ChildStdio::null;
    const auto started = Clock::now();
    auto child = base::ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error("cannot start tessaloom: " + child.error().text);
    // Reaped here, so that the kernel hands over what the run used.
    const pid_t pid = child->release();
    MeasuredRun run;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (Clock::now() - started > std::chrono::minutes(2)) {
        ADD_FAILURE() << "the run did not end";
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, &usage);
        return run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.max_rss_kib = usage.ru_maxrss;
    return run;
  }

  // Every file the run wrote is at most `limit` bytes; the largest one is named otherwise.
  void expect_files_within(std::uintmax_t limit) const {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(run_dir(), ec)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_LE(entry.file_size(), limit) << entry.path();
    }
  }

  const std::string mark_ = "hostile-" + std::to_string(::getpid());
};

// A command that exits but leaves a helper holding its output: the call ends a moment after the
// command did, the helper dies with the command's group, and the member settles.
TEST_F(JudgeMemberHostile, AHelperHoldingTheOutputEndsWithTheCall) {
  for (const std::string op : {"supervisor", "judge"}) {
    SCOPED_TRACE(op);
    fs::remove_all(runs());
    make_hostile(op, kLeavesAHelper);
    const MeasuredRun run = measured_run();
    std::printf("[ measured ] a helper left by the %s: the run took %.1f s\n", op.c_str(),
                run.seconds);
    EXPECT_EQ(run.code, 0) << ::testing::PrintToString(events_text());
    EXPECT_EQ(member_kinds({"member-settled", "member-died"}),
              std::vector<std::string>{"member-settled"})
        << ::testing::PrintToString(events_text());
    EXPECT_EQ(left_behind(), std::vector<pid_t>{});
  }
}

// A command that drops the run's mark and never ends: no mark finds it, yet one SIGINT ends the
// run, which settles with the member's death and leaves nothing behind.
TEST_F(JudgeMemberHostile, OneSignalEndsARunWhoseCommandHidesFromTheMarks) {
  for (const std::string op : {"supervisor", "judge"}) {
    SCOPED_TRACE(op);
    fs::remove_all(runs());
    make_hostile(op, kHidesAndNeverEnds);
    auto child = start_run();
    ASSERT_TRUE(wait_until([&] { return !left_behind().empty(); }))
        << ::testing::PrintToString(events_text());
    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    auto status = child.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value() && status->has_value()) << "one signal did not end the run";
    std::printf("[ measured ] one SIGINT ended the run hidden from at its %s in %.2f s\n",
                op.c_str(), std::chrono::duration<double>(Clock::now() - signalled).count());
    EXPECT_EQ(exit_code_of(base::FsResult<base::ExitStatus>(**status)), 130);
    const auto died = member_events({"member-died"});
    ASSERT_EQ(died.size(), 1u) << ::testing::PrintToString(events_text());
    EXPECT_EQ(died[0].payload["cause"], "cancelled");
    EXPECT_THAT(died[0].payload["detail"].get<std::string>(),
                HasSubstr("provider did not complete: it was stopped on request"));
    EXPECT_EQ(events().back().kind, "graph-settled");
    EXPECT_TRUE(wait_until([&] { return left_behind().empty(); }))
        << left_behind().size() << " process(es) left";
  }
}

// A reply of 100 MB and 200 MB of standard error: the run holds neither whole, the supervisor's
// judge fails with a bounded text, and no file the run writes grows with the flood.
TEST_F(JudgeMemberHostile, AFloodedReplyOrStandardErrorStaysBounded) {
  // The same run with a command that behaves: what the program holds of its own.
  make_hostile("none", ":");
  const MeasuredRun calm = measured_run();
  ASSERT_EQ(calm.code, 0) << ::testing::PrintToString(events_text());
  std::printf("[ measured ] a calm run: peak memory %.1f MiB\n",
              static_cast<double>(calm.max_rss_kib) / 1024.0);
  const struct {
    const char* what;
    const char* flood;
    const char* reason;
  } cases[] = {
      {"a 100 MB reply", kFloodsItsReply, "provider printed more than 64 MiB of reply"},
      {"200 MB of standard error", kFloodsStandardError,
       "provider exited with exit status: 1: eeee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(runs());
    make_hostile("supervisor", c.flood);
    const MeasuredRun run = measured_run();
    std::printf("[ measured ] %s: peak memory %.1f MiB, %.1f s\n", c.what,
                static_cast<double>(run.max_rss_kib) / 1024.0, run.seconds);
    // The flood adds at most the reply's 64 MiB bound and change to what the run holds anyway.
    EXPECT_LT(run.max_rss_kib - calm.max_rss_kib, 100 * 1024 * (1 + kShadowPerByte));
    const auto decided = member_events({"judge-decided"});
    ASSERT_FALSE(decided.empty()) << ::testing::PrintToString(events_text());
    EXPECT_EQ(decided[0].payload["decision"], "error");
    EXPECT_THAT(decided[0].payload["reason"].get<std::string>(), HasSubstr(c.reason));
    EXPECT_EQ(member_kinds({"member-settled", "member-died"}).size(), 1u)
        << ::testing::PrintToString(events_text());
    expect_files_within(64 << 10);
  }
  // The member's report quotes the head and the tail of standard error with the count left out
  // between them.
  EXPECT_THAT(read_file(run_dir() / "members" / "pair" / "report.json"),
              HasSubstr("[vantorel: 199991808 byte(s) of output left out here]"));
}

}  // namespace
}  // namespace tessaloom::testing
