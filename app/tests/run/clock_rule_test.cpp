// The waiting member's rule: which of the facts of one look wins, and when a member that only
// waits is looked at again.
#include "app/run/clock_rule.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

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
    if (c.step == ClockStep::Reset) {
      // The period restarts from the look, and nothing is looked at again before a tick.
      EXPECT_EQ(decision.deadline, look.now + 60s);
      EXPECT_EQ(decision.next_look, look.now + kClockTick);
    } else {
      EXPECT_EQ(decision.deadline, start + 60s);
      EXPECT_EQ(decision.next_look, start + 60s);
    }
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

// A trigger or reset entry acts once, whether or not it can be removed; one that cannot is
// passed over by every keeper until another entry takes its place.
TEST(ScheduleSignalFilesTest, AnEntryActsOnceEvenWhenItCannotBeRemoved) {
  namespace fs = std::filesystem;
  base::testing::TempDir dir;
  const fs::path signals = dir.path() / "signals";
  fs::create_directories(signals);
  const ScheduleSignalFiles clock(signals, "tick");
  const ScheduleSignalFiles hold(signals, "tick");
  const fs::path trigger = schedule_signal_path(signals, "tick", ScheduleSignal::Trigger);
  const fs::path reset = schedule_signal_path(signals, "tick", ScheduleSignal::Reset);

  // A plain file, and an empty directory of the name, are removed as they are taken.
  base::testing::write_file_text(trigger, "trigger");
  fs::create_directory(reset);
  EXPECT_TRUE(clock.fresh(ScheduleSignal::Trigger));
  EXPECT_TRUE(clock.fresh(ScheduleSignal::Reset));
  clock.take(ScheduleSignal::Trigger);
  clock.take(ScheduleSignal::Reset);
  EXPECT_FALSE(fs::exists(trigger));
  EXPECT_FALSE(fs::exists(reset));
  EXPECT_FALSE(clock.fresh(ScheduleSignal::Trigger));
  EXPECT_FALSE(clock.fresh(ScheduleSignal::Reset));

  // A non-empty directory cannot be removed: it acts once, says so once, and stays passed over,
  // for the hold as for the clock that took it.
  const auto put_in_place = [&](const std::string& name) {
    fs::create_directories(dir.path() / name / "inside");
    fs::rename(dir.path() / name, trigger);
  };
  put_in_place("first");
  ASSERT_TRUE(clock.fresh(ScheduleSignal::Trigger));
  ::testing::internal::CaptureStderr();
  clock.take(ScheduleSignal::Trigger);
  clock.take(ScheduleSignal::Trigger);
  hold.take(ScheduleSignal::Trigger);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "tessaloom: cannot remove " + trigger.string() +
                      ": Directory not empty; it has acted once and is passed over until another "
                      "file takes its place\n");
  EXPECT_TRUE(fs::exists(trigger));
  EXPECT_FALSE(clock.fresh(ScheduleSignal::Trigger));
  EXPECT_FALSE(hold.fresh(ScheduleSignal::Trigger));
  EXPECT_FALSE(ScheduleSignalFiles(signals, "tick").fresh(ScheduleSignal::Trigger));
  EXPECT_FALSE(clock.fresh(ScheduleSignal::Reset));

  // Another entry in its place acts again, once.
  fs::rename(trigger, dir.path() / "gone");
  put_in_place("second");
  EXPECT_TRUE(hold.fresh(ScheduleSignal::Trigger));
  ::testing::internal::CaptureStderr();
  hold.take(ScheduleSignal::Trigger);
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(clock.fresh(ScheduleSignal::Trigger));
}

}  // namespace
}  // namespace tessaloom
