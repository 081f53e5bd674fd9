// The eventfd behind a cross-thread wake-up of a poll() loop.
#include "base/fs/wakeup_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/fs/fd_io.hpp"

namespace base {

FsResult<WakeupEvent> WakeupEvent::open() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::unexpected(FsError::from_errno(errno));
  return WakeupEvent(std::move(fd));
}

void WakeupEvent::signal() const {
  const std::uint64_t one = 1;
  // EAGAIN means the counter is already full, so the sleeper is woken anyway.
  (void)retry_on_eintr([&] { return ::write(fd_.get(), &one, sizeof one); });
}

void WakeupEvent::drain() const {
  std::uint64_t count = 0;
  (void)retry_on_eintr([&] { return ::read(fd_.get(), &count, sizeof count); });
}

}  // namespace base
