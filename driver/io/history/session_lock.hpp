#pragma once

// One turn at a time on a named session: the turn holds the session's lock from before it reads
// the record until the run that wrote the next one is over.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/fs/file_lock.hpp"
#include "driver/domain/errors/driver_error.hpp"

namespace bridlewick {

// How long a turn waits, by default, for another turn of its session to end.
inline constexpr std::chrono::seconds kDefaultSessionWait{10};

// A named session held by this process: an exclusive lock on the file beside its record, which
// says who holds it ("<pid> <since>"). Released when dropped, or when the process ends however
// it ends; children never inherit it.
class SessionLock {
 public:
  SessionLock() = default;
  explicit SessionLock(base::FileLock lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.held(); }

 private:
  base::FileLock lock_;
};

// Takes the session's lock at `lock_file`, making the store's folders first, waiting at most
// `wait` for the turn that holds it. Refused with SessionBusy (naming the holder the lock file
// records) while another turn still holds it, and with SessionStoreUnwritable when the lock
// cannot be made: a session that cannot be kept is refused before its turn.
DriverResult<SessionLock> hold_session(const std::filesystem::path& lock_file,
                                       std::string_view session_name, std::chrono::seconds wait);

}  // namespace bridlewick
