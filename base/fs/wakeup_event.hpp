#pragma once

#include <utility>

#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"

namespace base {

// A wake-up that one thread sleeping in poll() can be sent from any other thread: an eventfd
// that becomes readable when signalled. Signals that arrive before the sleeper looks are merged
// into one wake-up, never lost.
class WakeupEvent {
 public:
  // Fails with the errno of eventfd when the system gives no descriptor.
  static FsResult<WakeupEvent> open();

  // The descriptor to poll for reading.
  int fd() const { return fd_.get(); }

  // Makes the descriptor readable; safe from any thread, never blocks.
  void signal() const;

  // Clears the pending wake-ups, without blocking.
  void drain() const;

 private:
  explicit WakeupEvent(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace base
