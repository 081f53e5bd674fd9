// Finding the process that runs a run, and stopping it, for a verb that cannot reach the run
// through its store: nothing is sent until that process is proven to be the run's own.
#include "app/runstore/run_coordinator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "app/scratch/scratch_owner.hpp"
#include "base/fs/file_lock.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/proc/flock_holder.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/proc/process_token.hpp"

namespace tessaloom {
namespace {

// An owner record is two short numbers; anything longer is not one.
constexpr std::size_t kMaxLockRecordBytes = 4096;

// The process id a run id ends in: the process that made it.
std::optional<pid_t> run_id_pid(const RunId& run_id) {
  const std::string_view id = run_id.value;
  const auto dash = id.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = base::parse_pid(id.substr(dash + 1));
  if (!pid || *pid < 1) return std::nullopt;
  return pid;
}

// The process id an owner record starts with.
std::optional<pid_t> record_pid(std::string_view record) {
  const auto start = record.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) return std::nullopt;
  record.remove_prefix(start);
  return base::parse_pid(record.substr(0, record.find_first_of(" \t\n")));
}

}  // namespace

std::expected<RunCoordinator, std::string> find_run_coordinator(const std::filesystem::path& run_dir,
                                                                const RunId& run_id) {
  const auto pid = run_id_pid(run_id);
  if (!pid) return std::unexpected("its run id names no process");
  if (*pid == ::getpid()) return std::unexpected("its process is this one");
  // Opened first: whatever the checks below find of the process with this id is then true of
  // the process the descriptor holds, even should the id be taken again meanwhile.
  base::UniqueFd pidfd = base::open_pidfd(*pid);
  if (!pidfd) {
    return std::unexpected(fmt::format("pid {} cannot be reached: {}", *pid,
                                       base::os_error_text(errno)));
  }
  if (!base::check_path_has_no_nul(run_dir)) return std::unexpected("its folder cannot be named");
  const base::UniqueFd lock(::open((run_dir / kOwnerLockName).c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("it has no readable {}", kOwnerLockName));
  }
  const auto held = base::locked_elsewhere(lock.get());
  if (!held || !*held) {
    return std::unexpected(
        fmt::format("its {} is not held: the run's process has ended", kOwnerLockName));
  }
  const auto holder = base::find_flock_holder(
      base::InodeId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  if (holder != pid) {
    return std::unexpected(
        fmt::format("pid {} is not the process that holds its {}", *pid, kOwnerLockName));
  }
  const auto record = base::read_to_end(lock.get(), kMaxLockRecordBytes);
  if (!record || record_pid(*record) != pid ||
      recorded_owner_state(*record) != RecordedOwner::Running) {
    return std::unexpected(fmt::format("pid {} is not the process its {} records", *pid,
                                       kOwnerLockName));
  }
  return RunCoordinator{*pid, std::move(pidfd)};
}

std::expected<void, std::string> terminate_run_coordinator(const RunCoordinator& coordinator) {
  if (base::signal_through_pidfd(coordinator.pidfd.get(), SIGTERM)) return {};
  return std::unexpected(base::os_error_text(errno));
}

int member_stop_signal() {
  // Clear of the few the C library keeps for itself below SIGRTMIN.
  return SIGRTMIN + 4;
}

std::expected<void, std::string> stop_member_through_coordinator(const RunCoordinator& coordinator,
                                                                 int member_number) {
  const int signal = member_stop_signal();
  const std::optional<bool> catches = base::process_catches_signal(coordinator.pid, signal);
  // Read by the process id: true of the coordinator only while its descriptor says it still runs,
  // as its id is not handed to another process before then.
  if (!catches || wait_for_run_coordinator(coordinator, std::chrono::milliseconds(0))) {
    return std::unexpected("its process has ended");
  }
  if (!*catches) {
    return std::unexpected(
        "its process takes no member's stop (a build from before a member could be stopped "
        "through it), so none was sent");
  }
  if (base::queue_through_pidfd(coordinator.pidfd.get(), signal, member_number)) return {};
  return std::unexpected(base::os_error_text(errno));
}

bool wait_for_run_coordinator(const RunCoordinator& coordinator, std::chrono::milliseconds bound) {
  // A pidfd reads as ready once its process has ended, whoever its parent is.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{coordinator.pidfd.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace tessaloom
