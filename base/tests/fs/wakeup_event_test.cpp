#include "base/fs/wakeup_event.hpp"

#include "base/testing/fd_readable.hpp"

#include <gtest/gtest.h>

namespace {

// A wake-up signalled before the sleeper looks is still there, however often it was signalled,
// and drains in one read.
TEST(WakeupEvent, MergesSignalsUntilDrained) {
  auto wakeup = base::WakeupEvent::open();
  ASSERT_TRUE(wakeup) << wakeup.error().text;
  EXPECT_FALSE(base::testing::fd_readable(wakeup->fd()));
  wakeup->signal();
  wakeup->signal();
  EXPECT_TRUE(base::testing::fd_readable(wakeup->fd()));
  wakeup->drain();
  EXPECT_FALSE(base::testing::fd_readable(wakeup->fd()));
}

}  // namespace
