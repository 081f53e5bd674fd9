// The eventfd behind a cross-thread wake-up of a poll() loop.
#include "app/run/wakeup_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/fs/fd_io.hpp"

namespace tessaloom {

WakeupEvent::WakeupEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void WakeupEvent::signal() const {
  const std::uint64_t one = 1;
  // EAGAIN means the counter is already full, so the sleeper is woken anyway.
  (void)base::retry_on_eintr([&] { return ::write(fd_.get(), &one, sizeof one); });
}

void WakeupEvent::drain() const {
  std::uint64_t count = 0;
  (void)base::retry_on_eintr([&] { return ::read(fd_.get(), &count, sizeof count); });
}

}  // namespace tessaloom
