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

namespace fs = std::filesystem;

// A signals directory of its own, and the paths of the member "tick"'s trigger and reset files.
class ScheduleSignalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(signals); }

  base::testing::TempDir dir;
  const fs::path signals = dir.path() / "signals";
  const fs::path trigger = schedule_signal_path(signals, "tick", ScheduleSignal::Trigger);
  const fs::path reset = schedule_signal_path(signals, "tick", ScheduleSignal::Reset);
};

// A trigger or reset entry acts once, whether or not it can be removed; one that cannot is
// passed over by every keeper until another entry takes its place.
TEST_F(ScheduleSignalFilesTest, AnEntryActsOnceEvenWhenItCannotBeRemoved) {
  const ScheduleSignalFiles clock(signals, "tick");
  const ScheduleSignalFiles hold(signals, "tick");

  // A plain file, and an empty directory of the name, are removed as they are taken.
  base::testing::write_file_text(trigger, "trigger");
  fs::create_directory(reset);
  const auto trigger_seen = clock.fresh(ScheduleSignal::Trigger);
  const auto reset_seen = clock.fresh(ScheduleSignal::Reset);
  ASSERT_TRUE(trigger_seen);
  ASSERT_TRUE(reset_seen);
  clock.take(*trigger_seen);
  clock.take(*reset_seen);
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
  const auto first = clock.fresh(ScheduleSignal::Trigger);
  ASSERT_TRUE(first);
  ::testing::internal::CaptureStderr();
  clock.take(*first);
  clock.take(*first);
  hold.take(*first);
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
  const auto second = hold.fresh(ScheduleSignal::Trigger);
  ASSERT_TRUE(second);
  ::testing::internal::CaptureStderr();
  hold.take(*second);
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(clock.fresh(ScheduleSignal::Trigger));
}

// An entry that takes the place of the one a look found, between the look and the take, has not
// acted: the take leaves it standing and unremembered, whether it could be removed or not, and
// the next look finds it.
TEST_F(ScheduleSignalFilesTest, AnEntryPutInPlaceAfterTheLookIsLeftForTheNextLook) {
  const ScheduleSignalFiles files(signals, "tick");
  const struct {
    const char* name;
    bool removable;
  } cases[] = {{"a file", true}, {"a directory that cannot be removed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::write_file_text(trigger, "seen");
    const auto seen = files.fresh(ScheduleSignal::Trigger);
    ASSERT_TRUE(seen);
    // Made while the one seen still lives, so that it cannot have that one's inode.
    const fs::path replacement = dir.path() / "replacement";
    if (c.removable) {
      base::testing::write_file_text(replacement, "new");
    } else {
      fs::create_directories(replacement / "inside");
    }
    fs::rename(trigger, dir.path() / (std::string("seen ") + c.name));
    fs::rename(replacement, trigger);

    ::testing::internal::CaptureStderr();
    files.take(*seen);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::exists(trigger));
    const auto next = files.fresh(ScheduleSignal::Trigger);
    ASSERT_TRUE(next);
    EXPECT_NE(next->identity, seen->identity);

    ::testing::internal::CaptureStderr();
    files.take(*next);
    EXPECT_EQ(::testing::internal::GetCapturedStderr() == "", c.removable);
    EXPECT_EQ(fs::exists(trigger), !c.removable);
    EXPECT_FALSE(files.fresh(ScheduleSignal::Trigger));
    fs::remove_all(trigger);
  }
}

}  // namespace
}  // namespace tessaloom
