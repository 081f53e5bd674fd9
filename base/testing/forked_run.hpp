#pragma once

// A test body run in a forked copy of the test's process: for a test that must change what a
// process is (its process group, a subreaper flag, its pid namespace) without changing the test's
// runner, or whose process may adopt orphans.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/testing/eventually.hpp"

namespace base::testing {

// How a forked body ended: the copy's wait status, the text it reported, and whether it stalled
// (reported nothing more within the bound, when it and its children were killed).
struct ForkedRun {
  int wait_status = 0;
  std::string report;
  bool stalled = false;

  // The body returned 0 and the copy ended by itself.
  bool ok() const;
  // The body returned `code` and the copy ended by itself.
  bool exited_with(int code) const;
};

// Runs `body` in a forked copy of this process, which ends with the code it returns once the text
// it put in its argument has reached this process. The copy runs `body` alone (the copy of one
// thread) and ends without unwinding, so `body` must not use the test's assertions. A copy that
// stays silent longer than `bound` (a start held for good by a stopped child, say) is killed with
// its own children and its group, if it leads one.
ForkedRun run_forked(const std::function<int(std::string& report)>& body,
                     std::chrono::milliseconds bound = kHangBound);

}  // namespace base::testing
