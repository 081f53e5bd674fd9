#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/unique_fd.hpp"

namespace base {

// Opens an inotify descriptor (non-blocking, close-on-exec) or gives -1 with errno set. Only
// tests replace the system's call, to see how an owner fares without inotify.
using InotifyOpener = std::function<int()>;

// What one look at a directory watch found.
struct DirectoryChanges {
  // Entry names that were created, moved in, or written and closed.
  std::vector<std::string> names;
  // Entry names that were deleted or moved out; filled only for a watch that asks for them.
  std::vector<std::string> removed;
  // Events were lost (queue overflow, more pending than one look reads, or the directory itself
  // went away): the owner must look at everything again.
  bool rescan = false;
};

struct DirectoryWatchOptions {
  // Also report entries that left the directory. Off by default: most owners only care about
  // what appeared, and every removal would wake them for nothing.
  bool removals = false;
};

// One directory watched through one inotify descriptor, so that an owner sleeping in poll() wakes
// when an entry appears instead of listing the directory over and over. The watch is inactive
// when inotify cannot be had (inotify_init1 or inotify_add_watch failed) or the directory went
// away; the owner then falls back to polling and may call `rewatch` on each of its ticks.
class DirectoryWatch {
 public:
  // Watches `dir`; an empty opener uses inotify_init1. Never fails: a watch that cannot be set
  // up is inactive.
  DirectoryWatch(std::filesystem::path dir, const InotifyOpener& opener = {},
                 DirectoryWatchOptions options = {});

  bool active() const { return watch_ >= 0; }
  // The descriptor to poll for reading; -1 when inactive.
  int fd() const { return active() ? fd_.get() : -1; }

  // Reads every pending event without blocking. When the directory was removed or moved the
  // watch turns inactive and `rescan` is set.
  DirectoryChanges take_changes();

  // Tries to watch the directory again (after it was recreated); gives whether the watch is
  // active. Without an inotify descriptor this stays false.
  bool rewatch();

 private:
  std::filesystem::path dir_;
  DirectoryWatchOptions options_;
  UniqueFd fd_;
  int watch_ = -1;
};

}  // namespace base
