#pragma once

#include <signal.h>

namespace base {

// The signals a write raises: SIGPIPE when its reader has gone, SIGXFSZ past the file size limit
// (`ulimit -f`). Our programs ignore both, so that such a write fails with EPIPE or EFBIG for the
// writer to handle and say instead of ending the process mid-line; every child gets both back at
// their defaults (ChildProcess), as the program it runs expects.
inline constexpr int kWriteSignals[] = {SIGPIPE, SIGXFSZ};

constexpr bool is_write_signal(int sig) {
  for (const int write_signal : kWriteSignals) {
    if (sig == write_signal) return true;
  }
  return false;
}

// Ignores the write signals in this process.
void ignore_write_signals();

}  // namespace base
