#include "base/proc/orphan_reaper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/proc/child_process.hpp"
#include "base/proc/process_table.hpp"

namespace base {
namespace {

// What a process that adopts orphans (a pid namespace's first process, here a child subreaper)
// reaps: an orphan that ended, never a child of its own that its owner has yet to wait for, even
// when that child ended first and so is the one the kernel offers first. Run in a process of its
// own, so that the test's runner adopts nothing.
TEST(OrphanReaper, ReapsAdoptedOrphansAndNeverAChildItsOwnerWaitsFor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t adopter = ::fork();
  ASSERT_GE(adopter, 0);
  if (adopter == 0) {
    ::close(fds[0]);
    std::string wrong;
    const auto report = [&] {
      (void)!::write(fds[1], wrong.data(), wrong.size());
      ::_exit(0);
    };
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      wrong = "cannot become a subreaper";
      report();
    }
    ChildSpec own_spec;
    own_spec.program = "sh";
    own_spec.args = {"-c", "exit 3"};
    auto own = ChildProcess::spawn(own_spec);
    if (!own) {
      wrong = own.error().text;
      report();
    }
    siginfo_t info{};
    (void)::waitid(P_PID, static_cast<id_t>(own->pid()), &info, WEXITED | WNOWAIT);
    // A tool that leaves a process behind and exits: the process is this one's once it has.
    ChildSpec tool_spec;
    tool_spec.program = "sh";
    tool_spec.args = {"-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $!"};
    auto tool = run_captured(tool_spec);
    const pid_t orphan =
        tool ? parse_pid(tool->stdout_bytes.substr(0, tool->stdout_bytes.find('\n'))).value_or(0)
             : 0;
    const auto links = read_stat_text(orphan) ? parse_stat_links(*read_stat_text(orphan))
                                              : std::nullopt;
    if (orphan <= 0 || !links || links->parent != ::getpid()) {
      wrong = "the tool's leftover was not adopted";
      report();
    }
    ::kill(orphan, SIGKILL);
    (void)::waitid(P_PID, static_cast<id_t>(orphan), &info, WEXITED | WNOWAIT);
    if (reap_adopted_orphans() != 1) wrong += "not exactly one orphan reaped; ";
    if (::waitid(P_PID, static_cast<id_t>(orphan), &info, WEXITED | WNOHANG) == 0 ||
        errno != ECHILD) {
      wrong += "the orphan is still there to reap; ";
    }
    auto status = own->wait();
    if (!status || !status->exited_with(3)) wrong += "the own child's status was lost; ";
    // Nothing more of either.
    if (reap_adopted_orphans() != 0) wrong += "a second look reaped something; ";
    report();
  }
  ::close(fds[1]);
  std::string report;
  char chunk[512];
  for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
    report.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(adopter, &status, 0), adopter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace base
