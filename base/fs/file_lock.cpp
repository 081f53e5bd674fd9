// Advisory whole-file locks (flock) owned by an object, taken blocking or not.
#include "base/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"

namespace base {

namespace {

// Owns `fd` while it asks: a refusal destroys it on return, which closes the descriptor, and a
// success moves it on into the lock. `make` comes from a FileLock member because the constructor
// taking a descriptor is private and out of reach here.
FsResult<FileLock> take(UniqueFd fd, int operation, auto make) {
  if (retry_on_eintr([&] { return ::flock(fd.get(), operation); }) != 0) {
    return std::unexpected(FsError::from_errno(errno));
  }
  return make(std::move(fd));
}

}  // namespace

FsResult<UniqueFd> open_lock_file(const std::filesystem::path& path, LockFileOptions options) {
  BASE_TRY_VOID(check_path_has_no_nul(path));
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  // This covers the last component alone: a link there makes open fail with ELOOP, while links
  // among the directories above it are still followed.
  if (options.no_follow) flags |= O_NOFOLLOW;
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), flags, options.mode); });
  if (fd < 0) return std::unexpected(FsError::from_errno(errno));
  return UniqueFd(fd);
}

FsResult<FileLock> FileLock::try_lock(UniqueFd fd) {
  return take(std::move(fd), LOCK_EX | LOCK_NB, [](UniqueFd f) { return FileLock(std::move(f)); });
}

FsResult<FileLock> FileLock::lock(UniqueFd fd) {
  return take(std::move(fd), LOCK_EX, [](UniqueFd f) { return FileLock(std::move(f)); });
}

// Each round tries first and looks at the clock after, so even a zero or negative wait gets one
// try. With a wait of 50 ms the tries fall at about 0, 20, 40 and 50 ms. At the deadline the busy
// error wins and `stop` is not asked.
FsResult<FileLock> FileLock::lock_within(UniqueFd fd, std::chrono::milliseconds wait,
                                         const std::function<bool()>& stop) {
  constexpr std::chrono::milliseconds kPoll{20};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
      return FileLock(std::move(fd));
    }
    // Kept before the clock and `stop` run, since either may change errno.
    const int err = errno;
    if (err != EWOULDBLOCK && err != EAGAIN) return std::unexpected(FsError::from_errno(err));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(FsError::from_errno(err));
    if (stop && stop()) return std::unexpected(FsError::from_errno(ECANCELED));
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
  }
}

FsResult<FileLock> FileLock::try_lock_path(const std::filesystem::path& path,
                                           LockFileOptions options) {
  auto fd = open_lock_file(path, options);
  if (!fd) return std::unexpected(fd.error());
  return try_lock(std::move(*fd));
}

FsResult<FileLock> FileLock::lock_path(const std::filesystem::path& path, LockFileOptions options) {
  auto fd = open_lock_file(path, options);
  if (!fd) return std::unexpected(fd.error());
  return lock(std::move(*fd));
}

FsResult<bool> locked_elsewhere(int fd) {
  if (retry_on_eintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK || err == EAGAIN) return true;
    return std::unexpected(FsError::from_errno(err));
  }
  (void)::flock(fd, LOCK_UN);
  return false;
}

// An FsError::own refusal carries os_error 0, so a path with a NUL byte never passes for a held
// lock.
bool FileLock::is_busy(const FsError& error) {
  return error.os_error == EWOULDBLOCK || error.os_error == EAGAIN;
}

bool FileLock::is_cancelled(const FsError& error) {
  return error.os_error == ECANCELED;
}

}  // namespace base
