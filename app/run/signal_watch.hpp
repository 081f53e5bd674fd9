#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/unique_fd.hpp"

namespace tessaloom {

// Opens an inotify descriptor (non-blocking, close-on-exec) or gives -1 with errno set. Only
// tests replace the system's call, to see how a run fares without inotify.
using InotifyOpener = std::function<int()>;

// What one look at the watch found.
struct SignalChanges {
  // Entry names that appeared or were written in the signals directory.
  std::vector<std::string> names;
  // Events were lost (queue overflow, or more pending than one look reads): everything must be
  // looked at again.
  bool rescan = false;
};

// The run's `signals` directory watched through one inotify descriptor, so that a signal file a
// verb writes wakes the run's scheduler at once instead of being polled for. The watch is
// inactive when inotify cannot be had or the directory went away; the owner then ticks instead
// and calls `rewatch` on each tick.
class SignalWatch {
 public:
  // Watches `signals`; an empty opener uses inotify_init1. Never fails: a watch that cannot be
  // set up is inactive.
  SignalWatch(std::filesystem::path signals, const InotifyOpener& opener);

  bool active() const { return watch_ >= 0; }
  // The descriptor to poll for reading; -1 when inactive.
  int fd() const { return active() ? fd_.get() : -1; }

  // Reads every pending event without blocking. When the directory was removed or moved the
  // watch turns inactive and `rescan` is set.
  SignalChanges take_changes();

  // Tries to watch the directory again (after it was recreated); gives whether the watch is
  // active. Without an inotify descriptor this stays false.
  bool rewatch();

 private:
  std::filesystem::path signals_;
  base::UniqueFd fd_;
  int watch_ = -1;
};

}  // namespace tessaloom
