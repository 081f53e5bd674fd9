// The inotify watch over one directory: which entries appeared (or left), read without blocking
// and with a bound on how much one look reads.
#include "base/fs/directory_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "base/fs/fd_io.hpp"

namespace base {
namespace {

// A created, renamed-in or rewritten entry counts; the directory itself going away ends the
// watch.
constexpr std::uint32_t kAppearedEvents = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;
constexpr std::uint32_t kRemovedEvents = IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// One look reads at most this many buffers; more pending than that is treated as an overflow.
constexpr int kMaxReadsPerLook = 16;

}  // namespace

DirectoryWatch::DirectoryWatch(std::filesystem::path dir, const InotifyOpener& opener,
                               DirectoryWatchOptions options)
    : dir_(std::move(dir)), options_(options) {
  fd_.reset(opener ? opener() : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd_) rewatch();
}

bool DirectoryWatch::rewatch() {
  if (!fd_) return false;
  const std::uint32_t events =
      kAppearedEvents | kSelfEvents | (options_.removals ? kRemovedEvents : 0);
  if (watch_ < 0) watch_ = ::inotify_add_watch(fd_.get(), dir_.c_str(), events);
  return active();
}

DirectoryChanges DirectoryWatch::take_changes() {
  DirectoryChanges changes;
  if (!fd_) return changes;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (int reads = 0;; ++reads) {
    if (reads == kMaxReadsPerLook) {
      changes.rescan = true;
      break;
    }
    const ssize_t got = retry_on_eintr([&] { return ::read(fd_.get(), buffer, sizeof buffer); });
    if (got <= 0) break;  // EAGAIN: nothing more pending
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_Q_OVERFLOW) changes.rescan = true;
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        if (event.wd == watch_) {
          // A moved directory is no longer the one asked for: stop watching it.
          if (event.mask & IN_MOVE_SELF) (void)::inotify_rm_watch(fd_.get(), watch_);
          watch_ = -1;
        }
        changes.rescan = true;
        continue;
      }
      if (event.len == 0 || event.wd != watch_) continue;
      if (event.mask & kRemovedEvents) {
        changes.removed.emplace_back(name);
      } else {
        changes.names.emplace_back(name);
      }
    }
  }
  return changes;
}

}  // namespace base
