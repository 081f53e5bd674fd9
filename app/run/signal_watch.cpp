// The inotify watch over a run's signals directory: which signal files appeared, read without
// blocking and with a bound on how much one look reads.
#include "app/run/signal_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/fs/fd_io.hpp"

namespace tessaloom {
namespace {

// A created, renamed-in or rewritten entry counts; the directory itself going away ends the
// watch. Only existence matters to the readers, so deletions are not asked for.
constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// One look reads at most this many buffers; more pending than that is treated as an overflow.
constexpr int kMaxReadsPerLook = 16;

}  // namespace

SignalWatch::SignalWatch(std::filesystem::path signals, const InotifyOpener& opener)
    : signals_(std::move(signals)) {
  fd_.reset(opener ? opener() : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd_) rewatch();
}

bool SignalWatch::rewatch() {
  if (!fd_) return false;
  if (watch_ < 0) watch_ = ::inotify_add_watch(fd_.get(), signals_.c_str(), kWatchedEvents);
  return active();
}

SignalChanges SignalWatch::take_changes() {
  SignalChanges changes;
  if (!fd_) return changes;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (int reads = 0;; ++reads) {
    if (reads == kMaxReadsPerLook) {
      changes.rescan = true;
      break;
    }
    const ssize_t got =
        base::retry_on_eintr([&] { return ::read(fd_.get(), buffer, sizeof buffer); });
    if (got <= 0) break;  // EAGAIN: nothing more pending
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_Q_OVERFLOW) changes.rescan = true;
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        if (event.wd == watch_) {
          // A moved directory is no longer the run's: stop watching it.
          if (event.mask & IN_MOVE_SELF) (void)::inotify_rm_watch(fd_.get(), watch_);
          watch_ = -1;
        }
        changes.rescan = true;
        continue;
      }
      if (event.len > 0 && event.wd == watch_) changes.names.emplace_back(name);
    }
  }
  return changes;
}

}  // namespace tessaloom
