// The sleep in one ppoll() over a directory watch and a bell, with a deadline on the monotonic
// clock given to the nanosecond.
#include "base/fs/change_wait.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/fs/wakeup_event.hpp"

namespace base {

FsResult<ChangeWait> wait_for_change(
    DirectoryWatch& watch, const WakeupEvent* bell,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Clock = std::chrono::steady_clock;
  // poll() passes over a negative descriptor: an inactive watch or a missing bell.
  pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {bell ? bell->fd() : -1, POLLIN, 0}};
  timespec timeout{};
  if (deadline && *deadline != Clock::time_point::max()) {
    const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
  } else {
    deadline.reset();
  }
  ChangeWait woke;
  if (::ppoll(fds, 2, deadline ? &timeout : nullptr, nullptr) < 0) {
    if (errno == EINTR) return woke;
    return std::unexpected(FsError::from_errno(errno));
  }
  if (fds[0].revents != 0) woke.changes = watch.take_changes();
  if (fds[1].revents != 0) {
    bell->drain();
    woke.rung = true;
  }
  return woke;
}

}  // namespace base
