#include "base/proc/orphan_reaper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/proc/child_process.hpp"
#include "base/proc/process_table.hpp"
#include "base/testing/forked_run.hpp"

namespace base {
namespace {

// What a process that adopts orphans (a pid namespace's first process, here a child subreaper)
// reaps: an orphan that ended, never a child of its own that its owner has yet to wait for, even
// when that child ended first and so is the one the kernel offers first. Run in a process of its
// own, so that the test's runner adopts nothing.
TEST(OrphanReaper, ReapsAdoptedOrphansAndNeverAChildItsOwnerWaitsFor) {
  const ::base::testing::ForkedRun adopter = ::base::testing::run_forked([](std::string& wrong) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      wrong = "cannot become a subreaper";
      return 1;
    }
    ChildSpec own_spec;
    own_spec.program = "sh";
    own_spec.args = {"-c", "exit 3"};
    auto own = ChildProcess::spawn(own_spec);
    if (!own) {
      wrong = own.error().text;
      return 1;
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
    const auto stat = read_stat_text(orphan);
    const auto links = stat ? parse_stat_links(*stat) : std::nullopt;
    if (orphan <= 0 || !links || links->parent != ::getpid()) {
      wrong = "the tool's leftover was not adopted";
      return 1;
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
    return 0;
  });
  EXPECT_TRUE(adopter.ok()) << "wait status " << adopter.wait_status;
  EXPECT_EQ(adopter.report, "");
}

}  // namespace
}  // namespace base
