// The waiting member's rule: which of the facts of one look wins, and when a member that only
// waits is looked at again.
#include "app/run/clock_rule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaloom {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ClockRule, AStopEndsTheWaitBeforeAQuietRunAResetATriggerOrThePeriod) {
  const Clock::time_point start{};
  struct Case {
    std::string name;
    bool stop, quiet, reset, trigger;
    Clock::duration waited;
    ClockStep step;
  };
  const std::vector<Case> cases = {
      {"nothing yet", false, false, false, false, 59s, ClockStep::Wait},
      {"the period reached", false, false, false, false, 60s, ClockStep::Fire},
      {"a trigger early", false, false, false, true, 1s, ClockStep::Fire},
      {"a reset before a trigger", false, false, true, true, 1s, ClockStep::Reset},
      {"a reset after the period", false, false, true, false, 61s, ClockStep::Reset},
      {"a quiet run before a reset", false, true, true, true, 61s, ClockStep::Quiet},
      {"a stop before everything", true, true, true, true, 61s, ClockStep::Stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockLook look;
    look.stop = c.stop;
    look.quiet = c.quiet;
    look.reset = c.reset;
    look.trigger = c.trigger;
    look.start = start;
    look.period = 60s;
    look.now = start + c.waited;
    const ClockDecision decision = decide_clock_step(look);
    EXPECT_EQ(decision.step, c.step);
    EXPECT_EQ(decision.deadline, start + 60s);
  }
}

TEST(ClockRule, APeriodBeyondTheClockNeverEndsAndAZeroPeriodFiresAtOnce) {
  ClockLook look;
  look.start = Clock::now();
  look.now = look.start + 1h;
  look.period = std::chrono::nanoseconds::max();
  ClockDecision decision = decide_clock_step(look);
  EXPECT_EQ(decision.step, ClockStep::Wait);
  EXPECT_EQ(decision.deadline, Clock::time_point::max());

  look.period = 0s;
  look.now = look.start;
  decision = decide_clock_step(look);
  EXPECT_EQ(decision.step, ClockStep::Fire);
}

}  // namespace
}  // namespace tessaloom
