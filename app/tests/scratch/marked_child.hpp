#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/scratch/scratch_process.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/marked_processes.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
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

// A boot id as the kernel spells one, of no boot of this machine's (with odds of one in 2^122):
// what a record written before a reboot carries.
inline constexpr std::string_view kEarlierBoot = "0d5e3c8a-41b7-4f0e-9a3c-6b2d1e7f8a90";

// A stranger's group that outlives its leader: `sh` backgrounds a sleep and exits, leaving the
// sleep in the group the shell led (in the test's session). Its number stands in for a tool
// group's number the kernel handed out again. The sleep is ended when dropped.
struct LeaderlessGroup {
  pid_t number = 0;
  base::FoundProcess member;
  std::uint64_t before = 0;  // a moment before the group was made

  explicit LeaderlessGroup(const std::filesystem::path& dir) {
    before = base::boot_ticks_now().value_or(0);
    const auto file = dir / "member";
    base::ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + file.string() +
                           ".t' && mv '" + file.string() + ".t' '" + file.string() + "'"};
    spec.stdout_mode = spec.stderr_mode = base::ChildStdio::null;
    auto shell = base::ChildProcess::spawn(spec);
    if (!shell) return;
    number = shell->pid();
    (void)shell->wait();
    if (!base::testing::eventually([&] { return std::filesystem::exists(file); })) return;
    const pid_t pid = std::stoi(base::testing::read_file_text(file));
    (void)base::testing::eventually(
        [&] { return base::read_process_command(pid) == "sleep 300"; });
    member = {pid, base::read_process_start_time(pid).value_or(0)};
  }
  ~LeaderlessGroup() {
    if (member.pid > 0) (void)base::end_processes({member}, std::chrono::milliseconds(100));
  }
  bool runs() const { return base::still_running(member); }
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
