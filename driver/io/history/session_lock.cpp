// A named session's lock: taken with a bounded wait, and telling a turn that finds it held who
// holds it.
#include "driver/io/history/session_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/time/utc_instant.hpp"
#include "driver/io/history/history_files.hpp"
#include "driver/io/history/session_store.hpp"

namespace bridlewick {
namespace {

namespace de = driver_errors;

// The holder's line is short; anything longer is not ours.
constexpr std::size_t kHolderLineMax = 128;

bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// Who holds the lock, from the line its holder wrote: "the turn of process N, running since T",
// else "another turn" (a holder that has not written its line yet, or a line that is not one).
std::string describe_holder(const std::filesystem::path& lock_file) {
  const int raw = base::retry_on_eintr(
      [&] { return ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (raw < 0) return "another turn";
  const base::UniqueFd fd(raw);
  auto text = base::read_to_end(fd.get(), kHolderLineMax);
  if (!text) return "another turn";
  std::string_view line(*text);
  if (line.ends_with('\n')) line.remove_suffix(1);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return "another turn";
  const std::string_view pid = line.substr(0, blank);
  const std::string_view since = line.substr(blank + 1);
  if (!all_of(pid, "0123456789") || !all_of(since, "0123456789-:TZ")) return "another turn";
  return fmt::format("the turn of process {}, running since {}", pid, since);
}

}  // namespace

DriverResult<SessionLock> hold_session(const std::filesystem::path& lock_file,
                                       std::string_view session_name, std::chrono::seconds wait) {
  const std::string name(session_name);
  const auto unwritable = [&](std::string action, const std::filesystem::path& path,
                              base::FsError error) {
    return std::unexpected(DriverError(de::SessionStoreUnwritable{
        name, std::move(action), base::path_text(path), std::move(error)}));
  };
  if (auto made = create_session_dirs(lock_file); !made) {
    return unwritable("create", lock_file.parent_path(), made.error());
  }
  auto fd = base::open_lock_file(lock_file, {.mode = kPrivateFileMode, .no_follow = true});
  if (!fd) return unwritable("create", lock_file, fd.error());
  auto lock = base::FileLock::lock_within(std::move(*fd), wait);
  if (!lock) {
    if (!base::FileLock::is_busy(lock.error())) return unwritable("lock", lock_file, lock.error());
    return std::unexpected(
        DriverError(de::SessionBusy{name, describe_holder(lock_file), base::path_text(lock_file),
                                    static_cast<std::uint64_t>(wait.count())}));
  }
  // The holder's line is a courtesy to a turn that finds the session held; failing to write it
  // does not stop this one.
  const std::string holder =
      fmt::format("{} {}\n", ::getpid(), base::format_rfc3339_secs(wall_clock_seconds()));
  if (::ftruncate(lock->fd(), 0) == 0) (void)base::write_all(lock->fd(), holder);
  return SessionLock(std::move(*lock));
}

}  // namespace bridlewick
