#pragma once

// Whether a descriptor has something to read at this instant, for tests of what wakes a sleeper.

#include <poll.h>

namespace base::testing {

// Looks without waiting: a test asks whether a signal is already there, not whether one comes.
inline bool fd_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

}  // namespace base::testing
