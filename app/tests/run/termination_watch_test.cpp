// The code a run settles with, as the process's signal watch decides it.
#include "app/run/termination_watch.hpp"

#include <gtest/gtest.h>

namespace tessaloom {
namespace {

// The first answer stands, except that a run found to have lost its last event after it settled
// with 0 fails after all: graph-settled, the record and the process then all say 1, and a signal
// that ends the process during the final cleanup ends it with 1 too.
TEST(TerminationWatch, ASettledZeroCanOnlyBeRaised) {
  auto watch = TerminationWatch::start();
  ASSERT_TRUE(watch) << fmt_app_error(watch.error());
  EXPECT_EQ((*watch)->settle(0), 0u);
  EXPECT_EQ((*watch)->settle(1), 1u);
  EXPECT_EQ((*watch)->settle(0), 1u);

  watch->reset();
  auto failed = TerminationWatch::start();
  ASSERT_TRUE(failed) << fmt_app_error(failed.error());
  EXPECT_EQ((*failed)->settle(1), 1u);
  EXPECT_EQ((*failed)->settle(0), 1u);
}

}  // namespace
}  // namespace tessaloom
