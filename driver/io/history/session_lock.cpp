// A named session's lock: taken with a bounded wait, and telling a turn that finds it held who
// holds it.
#include "driver/io/history/session_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/proc/marked_processes.hpp"
#include "base/proc/process_info.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/time/utc_instant.hpp"
#include "driver/io/history/history_files.hpp"
#include "driver/io/history/session_store.hpp"
#include "driver/io/turn/live_process.hpp"

namespace bridlewick {
namespace {

namespace de = driver_errors;

// The holder's line is short; anything longer is not ours.
constexpr std::size_t kHolderLineMax = 128;

bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// The line a holder writes: its process id, since when it holds the session, and its start time
// in clock ticks (absent from lines of older drivers), which tells it from a later process that
// got the same id.
struct HolderLine {
  pid_t pid = 0;
  std::string since;
  std::optional<std::uint64_t> start_ticks;
};

std::optional<HolderLine> read_holder(const std::filesystem::path& lock_file) {
  const int raw = base::retry_on_eintr(
      [&] { return ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (raw < 0) return std::nullopt;
  const base::UniqueFd fd(raw);
  auto text = base::read_to_end(fd.get(), kHolderLineMax);
  if (!text) return std::nullopt;
  std::string_view line(*text);
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t blank = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
  if (!all_of(fields[0], "0123456789") || fields[0].size() > 9) return std::nullopt;
  if (!all_of(fields[1], "0123456789-:TZ")) return std::nullopt;
  HolderLine holder{static_cast<pid_t>(std::stol(std::string(fields[0]))), std::string(fields[1]),
                    std::nullopt};
  if (fields.size() == 3) {
    if (!all_of(fields[2], "0123456789") || fields[2].size() > 19) return std::nullopt;
    holder.start_ticks = std::stoull(std::string(fields[2]));
  }
  return holder;
}

// Whether the process the line names still runs (older lines: whether its id is in use).
bool holder_running(const HolderLine& holder) {
  if (!holder.start_ticks) return base::process_alive(holder.pid);
  return base::still_running({holder.pid, *holder.start_ticks});
}

// The processes still running that the turns of a holder that has ended left behind.
std::vector<base::FoundProcess> left_by(const HolderLine& holder) {
  if (!holder.start_ticks || holder_running(holder)) return {};
  return base::find_marked_processes(kTurnMarkVar,
                                     driver_mark_scope(holder.pid, *holder.start_ticks));
}

// Who holds the lock, from the line its holder wrote: "the turn of process N, running since T"
// while that process runs, what is left of it once it has ended, else "another turn" (a holder
// that has not written its line yet, or a line that is not one).
std::string describe_holder(const std::filesystem::path& lock_file) {
  const auto holder = read_holder(lock_file);
  if (!holder) return "another turn";
  if (holder_running(*holder)) {
    return fmt::format("the turn of process {}, running since {}", holder->pid, holder->since);
  }
  const std::size_t left = left_by(*holder).size();
  if (left == 0) return "another turn";
  return fmt::format(
      "{} {} left running by the turn of process {} (holder since {}), which has ended", left,
      left == 1 ? "process" : "processes", holder->pid, holder->since);
}

// Ends what a holder that has ended left running; whether there was anything.
bool end_what_an_ended_holder_left(const std::filesystem::path& lock_file) {
  const auto holder = read_holder(lock_file);
  if (!holder) return false;
  const auto left = left_by(*holder);
  if (left.empty()) return false;
  (void)base::end_processes(left, kLeftoverGrace);
  return true;
}

}  // namespace

DriverResult<SessionLock> hold_session(const std::filesystem::path& lock_file,
                                       std::string_view session_name, std::chrono::seconds wait,
                                       const std::function<bool()>& stop) {
  const std::string name(session_name);
  const auto unwritable = [&](std::string action, const std::filesystem::path& path,
                              base::FsError error) {
    return std::unexpected(DriverError(de::SessionStoreUnwritable{
        name, std::move(action), base::path_text(path), std::move(error)}));
  };
  if (auto made = create_session_dirs(lock_file); !made) {
    return unwritable("create", lock_file.parent_path(), made.error());
  }
  bool opened = true;
  const auto try_within =
      [&](std::chrono::milliseconds within,
          const std::function<bool()>& give_up) -> base::FsResult<base::FileLock> {
    auto fd = base::open_lock_file(lock_file, {.mode = kPrivateFileMode, .no_follow = true});
    opened = fd.has_value();
    if (!fd) return std::unexpected(fd.error());
    return base::FileLock::lock_within(std::move(*fd), within, give_up);
  };
  auto lock = try_within(std::chrono::milliseconds(0), {});
  if (!lock && base::FileLock::is_busy(lock.error())) {
    // What a holder that was killed left holds the lock through the descriptor it inherited;
    // it is looked for again now and then while the wait lasts, since a holder may die in it.
    std::uint64_t polls = 0;
    const auto give_up = [&] {
      if (stop && stop()) return true;
      if (++polls % 50 == 0) (void)end_what_an_ended_holder_left(lock_file);
      return false;
    };
    (void)end_what_an_ended_holder_left(lock_file);
    lock = try_within(wait, give_up);
  }
  if (!lock) {
    if (!opened) return unwritable("create", lock_file, lock.error());
    if (base::FileLock::is_cancelled(lock.error())) {
      return std::unexpected(DriverError(de::SessionWaitStopped{name}));
    }
    if (!base::FileLock::is_busy(lock.error())) return unwritable("lock", lock_file, lock.error());
    return std::unexpected(
        DriverError(de::SessionBusy{name, describe_holder(lock_file), base::path_text(lock_file),
                                    static_cast<std::uint64_t>(wait.count())}));
  }
  // The holder's line is a courtesy to a turn that finds the session held; failing to write it
  // does not stop this one.
  const base::FoundProcess self = base::this_process();
  const std::string holder = fmt::format(
      "{} {} {}\n", self.pid, base::format_rfc3339_secs(wall_clock_seconds()), self.start_time);
  if (::ftruncate(lock->fd(), 0) == 0) (void)base::write_all(lock->fd(), holder);
  return SessionLock(std::move(*lock));
}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    let_go();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

SessionLock::~SessionLock() {
  let_go();
}

void SessionLock::let_go() {
  if (!lock_.held()) return;
  // Should emptying fail, the line left names a process that has ended, which the next reader
  // takes for "another turn" rather than for a holder: nothing to do but let go.
  if (::ftruncate(lock_.fd(), 0) != 0) {
  }
  lock_.release();
}

}  // namespace bridlewick
