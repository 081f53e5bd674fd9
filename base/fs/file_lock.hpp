#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"

namespace base {

struct LockFileOptions {
  mode_t mode = 0666;      // permission bits of a new file, before the umask
  bool no_follow = false;  // refuse a symbolic link in the file's place
};

// Opens (creating when missing) a file that serves as a lock, for reading and writing,
// close-on-exec; an existing content is left as it is.
FsResult<UniqueFd> open_lock_file(const std::filesystem::path& path, LockFileOptions options = {});

// Whether the file open on `fd` is locked exclusively (flock) through another open description,
// in this process or another: true when it is, false when it is free, an error when the system
// cannot say (a file system without these locks). It asks by taking a shared lock without
// waiting and dropping it at once, the one way to ask that flock has. That never waits, never
// takes a held lock from its holder, and is not refused to another asker doing the same, so
// lookers never take each other for a holder; for the instant it is held, an exclusive taker
// without waiting is refused. `fd` must not hold a lock of its own: the answer would drop it.
FsResult<bool> locked_elsewhere(int fd);

// An exclusive advisory lock on a whole file (flock), held as long as the object lives and
// released by closing the descriptor. Another open description of the same file, in this
// process or another, is refused (or waits) while it is held.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Takes the lock without waiting. When another holder has it, the error's os_error is
  // EWOULDBLOCK (see is_busy). An interrupted call is retried. The descriptor is closed on
  // failure.
  static FsResult<FileLock> try_lock(UniqueFd fd);

  // Takes the lock, waiting for it; an interrupted wait is retried.
  static FsResult<FileLock> lock(UniqueFd fd);

  // Takes the lock, waiting at most `wait` for another holder to release it (a zero wait tries
  // once). Still held elsewhere at the end: the busy error of try_lock. flock has no timed wait,
  // so it asks again every few milliseconds.
  // `stop`, when given, is asked between the tries: true gives up the wait at once with the
  // error ECANCELED (see is_cancelled).
  static FsResult<FileLock> lock_within(UniqueFd fd, std::chrono::milliseconds wait,
                                        const std::function<bool()>& stop = {});

  // open_lock_file followed by try_lock or lock.
  static FsResult<FileLock> try_lock_path(const std::filesystem::path& path,
                                          LockFileOptions options = {});
  static FsResult<FileLock> lock_path(const std::filesystem::path& path,
                                      LockFileOptions options = {});

  // Whether a try_lock failure means "held elsewhere".
  static bool is_busy(const FsError& error);
  // Whether a lock_within failure means its wait was stopped.
  static bool is_cancelled(const FsError& error);

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Releases the lock by closing the descriptor.
  void release() { fd_.reset(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace base
