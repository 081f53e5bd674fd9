#pragma once

// One turn at a time on a named session: the turn holds the session's lock from before it reads
// the record until the run that wrote the next one is over.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/fs/file_lock.hpp"
#include "driver/domain/errors/driver_error.hpp"

namespace bridlewick {

// How long a turn waits, by default, for another turn of its session to end.
inline constexpr std::chrono::seconds kDefaultSessionWait{10};

// A named session held by this process: an exclusive lock on the file beside its record, which
// says who holds it ("<pid> <since> <start ticks>"). The tools of the session's turns inherit
// the lock's descriptor, so it is held for as long as this process or any process of its turns
// lives. Dropping it empties the holder's line, so that the file never names a holder that is
// gone, and lets go of this process's hold.
class SessionLock {
 public:
  SessionLock() = default;
  explicit SessionLock(base::FileLock lock) : lock_(std::move(lock)) {}
  SessionLock(SessionLock&&) noexcept = default;
  SessionLock& operator=(SessionLock&& other) noexcept;
  ~SessionLock();
  bool held() const { return lock_.held(); }
  // The lock's descriptor, for the session's tools to inherit; -1 when none is held.
  int fd() const { return lock_.held() ? lock_.fd() : -1; }

 private:
  void let_go();
  base::FileLock lock_;
};

// Takes the session's lock at `lock_file`, making the store's folders first, waiting at most
// `wait` for the turn that holds it while `stop` (when given) does not ask to give up. A holder
// that has ended and left processes of its turns running has them ended first: its tool cannot
// take another turn on the session. Refused with SessionBusy (naming the holder the lock file
// records) while another turn still holds it, with SessionWaitStopped when `stop` ended the
// wait, and with SessionStoreUnwritable when the lock cannot be made: a session that cannot be
// kept is refused before its turn.
DriverResult<SessionLock> hold_session(const std::filesystem::path& lock_file,
                                       std::string_view session_name, std::chrono::seconds wait,
                                       const std::function<bool()>& stop = {});

}  // namespace bridlewick
