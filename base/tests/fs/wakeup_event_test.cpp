#include "base/fs/wakeup_event.hpp"

#include <poll.h>

#include <gtest/gtest.h>

namespace {

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

// A wake-up signalled before the sleeper looks is still there, however often it was signalled,
// and drains in one read.
TEST(WakeupEvent, MergesSignalsUntilDrained) {
  auto wakeup = base::WakeupEvent::open();
  ASSERT_TRUE(wakeup) << wakeup.error().text;
  EXPECT_FALSE(readable(wakeup->fd()));
  wakeup->signal();
  wakeup->signal();
  EXPECT_TRUE(readable(wakeup->fd()));
  wakeup->drain();
  EXPECT_FALSE(readable(wakeup->fd()));
}

}  // namespace
