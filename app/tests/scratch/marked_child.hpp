#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/scratch/scratch_process.hpp"
#include "base/proc/child_process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"

namespace tessaloom::testing {

// A `sleep` child of the test, optionally marked with a scratch directory (an unmarked one
// carries an empty mark, which names no directory). Only ever the test's own children are
// signalled; a child still alive when dropped is killed and reaped.
class SleepingChild {
 public:
  explicit SleepingChild(const std::optional<std::filesystem::path>& mark) {
    base::ChildSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    spec.env_add = {{std::string(kScratchDirVar), mark ? scratch_dir_text(*mark) : ""}};
    spec.stdout_mode = base::ChildStdio::null;
    spec.stderr_mode = base::ChildStdio::null;
    if (auto child = base::ChildProcess::spawn(spec)) {
      pid_ = child->pid();
      child_.emplace(std::move(*child));
    }
  }

  pid_t pid() const { return pid_; }

  // Reaps the child and gives the signal that ended it (0 when it exited).
  int wait() {
    if (!child_) return 0;
    const auto status = child_->wait();
    return status ? status->signal.value_or(0) : 0;
  }

  // Whether it has ended; an ended child is reaped.
  bool ended() {
    if (!child_) return true;
    const auto status = child_->wait_for(std::chrono::milliseconds(0));
    return !status || status->has_value();
  }

 private:
  pid_t pid_ = -1;
  std::optional<base::ChildProcess> child_;
};

// Waits until a freshly spawned child has exec'd, so /proc shows its own environment.
inline bool wait_until_found(std::string_view dir_text, pid_t pid) {
  return base::testing::eventually([&] {
    for (const auto& p : find_scratch_processes(dir_text)) {
      if (p.pid == pid) return true;
    }
    return false;
  });
}

}  // namespace tessaloom::testing
