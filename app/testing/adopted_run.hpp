#pragma once

// A detached run, adopted by the test process so that it can be waited for.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/testing/eventually.hpp"

namespace tessaloom::testing {

// Makes this test process the reaper of the orphans of its children, so the detached run (the
// child of a child that has exited) can be waited for; a run left behind by a failing test is
// killed.
class AdoptedRun {
 public:
  AdoptedRun() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptedRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  AdoptedRun(const AdoptedRun&) = delete;
  AdoptedRun& operator=(const AdoptedRun&) = delete;

  void adopt(pid_t pid) { pid_ = pid; }

  // Waits up to `limit` for the run to end; its exit code, or -1.
  int wait(std::chrono::milliseconds limit = base::testing::kHangBound) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if ((got < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tessaloom::testing
