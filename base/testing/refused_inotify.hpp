#pragma once

// An inotify opener that refuses, for tests of how an owner of a directory watch fares without
// one.

#include <cerrno>

#include "base/fs/directory_watch.hpp"

namespace base::testing {

// Refuses every inotify descriptor with `err`, as a system out of them (EMFILE) or without them
// (ENOSYS) would.
inline InotifyOpener refused_inotify(int err = ENOSYS) {
  return [err] {
    errno = err;
    return -1;
  };
}

}  // namespace base::testing
