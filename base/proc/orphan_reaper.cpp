// The registry of children this process waits for, and the reaper of the ones it adopted.
#include "base/proc/orphan_reaper.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs/fd_io.hpp"
#include "base/proc/marked_processes.hpp"
#include "base/proc/process_table.hpp"

namespace base {
namespace {

struct OwnChildren {
  std::mutex mutex;
  std::size_t starting = 0;
  std::vector<pid_t> pids;  // sorted
};

OwnChildren& own_children() {
  // Never destroyed: a detached thread may start a child while the process exits.
  static OwnChildren* children = new OwnChildren;
  return *children;
}

bool is_own(const OwnChildren& children, pid_t pid) {
  return std::binary_search(children.pids.begin(), children.pids.end(), pid);
}

bool reap_one(pid_t pid) {
  int status = 0;
  return retry_on_eintr([&] { return ::waitpid(pid, &status, WNOHANG); }) == pid;
}

// The ended children of this process that a look over /proc finds, for when the first child the
// kernel offers is one of this process's own, which hides the rest. Only where /proc is this pid
// namespace's own (its ids are the ones waitpid takes).
std::vector<pid_t> ended_children() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  const auto own_stat = read_stat_text(self);
  if (!own_stat || !own_stat->starts_with(std::to_string(self) + " ")) return found;
  for (const pid_t pid : list_process_ids()) {
    const auto stat = read_stat_text(pid);
    const auto links = stat ? parse_stat_links(*stat) : std::nullopt;
    if (links && links->parent == self && links->state == 'Z') found.push_back(pid);
  }
  return found;
}

}  // namespace

void child_start_beginning() {
  OwnChildren& children = own_children();
  const std::lock_guard lock(children.mutex);
  ++children.starting;
}

void child_start_done(pid_t pid) {
  OwnChildren& children = own_children();
  const std::lock_guard lock(children.mutex);
  if (children.starting > 0) --children.starting;
  if (pid <= 0) return;
  children.pids.insert(std::lower_bound(children.pids.begin(), children.pids.end(), pid), pid);
}

void child_reaped(pid_t pid) {
  OwnChildren& children = own_children();
  const std::lock_guard lock(children.mutex);
  const auto it = std::lower_bound(children.pids.begin(), children.pids.end(), pid);
  if (it != children.pids.end() && *it == pid) children.pids.erase(it);
}

ChildOrigin child_origin(pid_t pid) {
  OwnChildren& children = own_children();
  const std::lock_guard lock(children.mutex);
  if (is_own(children, pid)) return ChildOrigin::started;
  return children.starting > 0 ? ChildOrigin::unknown : ChildOrigin::adopted;
}

std::size_t reap_adopted_orphans() {
  OwnChildren& children = own_children();
  // Held throughout: no start begins, and so no child of an owner appears, while a child is
  // told apart and reaped.
  const std::lock_guard lock(children.mutex);
  if (children.starting > 0) return 0;
  std::size_t reaped = 0;
  for (;;) {
    siginfo_t info{};
    // Looked at without reaping: the first ended child, whoever's it is.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0) {
      return reaped;
    }
    if (is_own(children, info.si_pid)) break;
    if (!reap_one(info.si_pid)) return reaped;
    ++reaped;
  }
  for (const pid_t pid : ended_children()) {
    if (!is_own(children, pid) && reap_one(pid)) ++reaped;
  }
  return reaped;
}

void reap_adopted_orphans_while_running() {
  int subreaper = 0;
  const bool adopts =
      ::getpid() == 1 || (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
  if (!adopts) return;
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      constexpr std::chrono::milliseconds kLook{200};
      for (;;) {
        (void)reap_adopted_orphans();
        std::this_thread::sleep_for(kLook);
      }
    }).detach();
  });
}

}  // namespace base
