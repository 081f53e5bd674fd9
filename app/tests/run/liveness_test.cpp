#include "app/run/liveness.hpp"

#include <gtest/gtest.h>

namespace tessaloom {
namespace {

using namespace std::chrono_literals;

TEST(Liveness, SamplingIntervalAndHeartbeatCadenceAreClamped) {
  EXPECT_EQ(activity_sampling_interval(1800s), 15s);
  EXPECT_EQ(activity_sampling_interval(60s), 7500ms);
  EXPECT_EQ(activity_sampling_interval(2s), 500ms);
  EXPECT_EQ(member_heartbeat_cadence(2s), 1s);
  EXPECT_EQ(member_heartbeat_cadence(60s), 15s);
}

TEST(Liveness, HeartbeatRuleCondemnsOnlyPastTheTimeout) {
  const SteadyInstant start{};
  EXPECT_FALSE(heartbeat_rule_condemns(9'500, start, start + 10s, 2s));
  EXPECT_FALSE(heartbeat_rule_condemns(8'000, start, start + 10s, 2s));  // exactly the timeout
  EXPECT_TRUE(heartbeat_rule_condemns(7'999, start, start + 10s, 2s));
  EXPECT_FALSE(heartbeat_rule_condemns(20'000, start, start + 10s, 2s));  // a beat "ahead"
}

// The deadline is the first instant at which the rule condemns, to the millisecond it counts in;
// one a watch can sleep to instead of looking every slice.
TEST(Liveness, HeartbeatRuleDeadlineIsTheFirstInstantItCondemns) {
  const SteadyInstant start{};
  for (const std::uint64_t beat : {0ull, 9'500ull}) {
    SCOPED_TRACE(beat);
    const SteadyInstant deadline = heartbeat_rule_deadline(beat, start, 2s);
    EXPECT_EQ(deadline, start + std::chrono::milliseconds(beat) + 2001ms);
    EXPECT_FALSE(heartbeat_rule_condemns(beat, start, deadline - 1ns, 2s));
    EXPECT_TRUE(heartbeat_rule_condemns(beat, start, deadline, 2s));
  }
  EXPECT_EQ(heartbeat_rule_deadline(0, start, std::chrono::nanoseconds::max()),
            SteadyInstant::max());
}

class ActivityRule : public ::testing::Test {
 protected:
  // A rule 1801 s into an idle turn whose last sample (total 0 µs) lies one interval back.
  ActivityRuleState idle_state() {
    ActivityRuleState state = new_activity_rule_state(start_, 1800s);
    state.phase = ActivityPhase::Progressing;
    state.sampled_at = now_ - 15s;
    state.cpu_us = 0;
    return state;
  }
  CpuSampler sample(std::optional<std::uint64_t> total) {
    return [this, total] {
      ++samples_;
      return total;
    };
  }
  SteadyInstant start_{};
  SteadyInstant now_ = start_ + 1801s;
  int samples_ = 0;
};

TEST_F(ActivityRule, RecentActivityResetsWithoutSampling) {
  ActivityRuleState state = idle_state();
  EXPECT_FALSE(check_activity_rule(state, (1801 - 899) * 1000, now_, sample(0)));
  EXPECT_EQ(state.phase, ActivityPhase::Fresh);
  EXPECT_EQ(samples_, 0);
}

TEST_F(ActivityRule, CpuUseOverOnePercentKeepsTheMemberAlive) {
  ActivityRuleState quiet = idle_state();
  EXPECT_TRUE(check_activity_rule(quiet, 0, now_, sample(75'000)));  // 0.5% of 15 s
  EXPECT_EQ(quiet.phase, ActivityPhase::Idle);

  ActivityRuleState busy = idle_state();
  EXPECT_FALSE(check_activity_rule(busy, 0, now_, sample(225'000)));  // 1.5%
  EXPECT_EQ(busy.phase, ActivityPhase::Progressing);
  EXPECT_EQ(busy.cpu_active_ms, 1'801'000u);
  // Idle counts again from that sample: the next call resets.
  EXPECT_FALSE(check_activity_rule(busy, 0, now_ + 1s, sample(225'000)));
  EXPECT_EQ(busy.phase, ActivityPhase::Fresh);
}

TEST_F(ActivityRule, ProcessesThatCannotBeFoundAreNeverCondemned) {
  ActivityRuleState state = new_activity_rule_state(start_, 1800s);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(check_activity_rule(state, 0, now_ + i * 20s, sample(std::nullopt)));
  }
  EXPECT_EQ(state.phase, ActivityPhase::Unmeasured);
  EXPECT_EQ(samples_, 4);
}

TEST_F(ActivityRule, SamplesAtMostOncePerInterval) {
  ActivityRuleState state = new_activity_rule_state(start_, 1800s);
  EXPECT_FALSE(check_activity_rule(state, 0, now_, sample(100)));  // first sample: progressing
  EXPECT_FALSE(check_activity_rule(state, 0, now_ + 1s, sample(100)));
  EXPECT_EQ(samples_, 1);
  EXPECT_TRUE(check_activity_rule(state, 0, now_ + 15s, sample(100)));
  EXPECT_TRUE(check_activity_rule(state, 0, now_ + 16s, sample(100)));  // stays idle in between
  EXPECT_EQ(samples_, 2);
}

// Between the instants `activity_rule_next_check` gives, the rule does nothing (no sample, no
// change of answer), and at them it does: a watch sleeping to them decides as one that looks at
// every slice.
TEST_F(ActivityRule, TheNextCheckIsWhenTheRuleNextHasSomethingToDo) {
  // Fresh: nothing until the idle time reaches half the stall timeout.
  ActivityRuleState fresh = new_activity_rule_state(start_, 1800s);
  const std::uint64_t last = 100'000;
  SteadyInstant next = activity_rule_next_check(fresh, last);
  EXPECT_EQ(next, start_ + 100s + 900s);
  EXPECT_FALSE(check_activity_rule(fresh, last, next - 1ms, sample(0)));
  EXPECT_EQ(samples_, 0);
  EXPECT_FALSE(check_activity_rule(fresh, last, next, sample(0)));
  EXPECT_EQ(samples_, 1);
  EXPECT_EQ(fresh.phase, ActivityPhase::Progressing);

  // Sampled: nothing until the next sample is due.
  next = activity_rule_next_check(fresh, last);
  EXPECT_EQ(next, start_ + 1000s + 15s);
  EXPECT_FALSE(check_activity_rule(fresh, last, next - 1ms, sample(0)));
  EXPECT_EQ(samples_, 1);
  EXPECT_FALSE(check_activity_rule(fresh, last, next, sample(0)));  // idle, not yet past the stall
  EXPECT_EQ(samples_, 2);
  EXPECT_EQ(fresh.phase, ActivityPhase::Idle);

  // Idle: the stall timeout passing comes before the next sample once it is that close.
  ActivityRuleState idle = idle_state();
  idle.phase = ActivityPhase::Idle;
  idle.sampled_at = now_ - 1s;
  const std::uint64_t idle_since = 2'000;  // the stall is over at 1802.001 s
  next = activity_rule_next_check(idle, idle_since);
  EXPECT_EQ(next, start_ + 1802001ms);
  EXPECT_FALSE(check_activity_rule(idle, idle_since, next - 1ms, sample(0)));
  EXPECT_TRUE(check_activity_rule(idle, idle_since, next, sample(0)));
  EXPECT_EQ(samples_, 2);

  // A sign of life since only moves the instant later.
  EXPECT_GT(activity_rule_next_check(idle, idle_since + 10'000), next);
}

}  // namespace
}  // namespace tessaloom
