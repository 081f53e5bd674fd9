#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tessaloom {

using SteadyInstant = std::chrono::steady_clock::time_point;

// Milliseconds from `start` to `now`: 0 when `now` is earlier, saturating at the largest count.
std::uint64_t millis_since(SteadyInstant start, SteadyInstant now);

// The heartbeat rule: condemns when the last beat (milliseconds since the writer's start) lies
// strictly more than `timeout` before `now`.
bool heartbeat_rule_condemns(std::uint64_t last_beat_ms, SteadyInstant writer_start,
                             SteadyInstant now, std::chrono::nanoseconds timeout);

// The first instant at which the heartbeat rule condemns when no beat comes after `last_beat_ms`;
// the latest instant when that lies beyond the clock.
SteadyInstant heartbeat_rule_deadline(std::uint64_t last_beat_ms, SteadyInstant writer_start,
                                      std::chrono::nanoseconds timeout);

// How often a waiting member says it is alive: a quarter of the heartbeat timeout, at least 1 s.
std::chrono::nanoseconds member_heartbeat_cadence(std::chrono::nanoseconds heartbeat_timeout);

// Where the activity rule's CPU sampling stands.
enum class ActivityPhase { Fresh, Unmeasured, Progressing, Idle };

// The activity rule's state for one turn, owned by the thread that watches the member. Stamps
// count milliseconds from `started_at`.
struct ActivityRuleState {
  ActivityPhase phase = ActivityPhase::Fresh;
  std::uint64_t cpu_us = 0;
  SteadyInstant sampled_at{};
  SteadyInstant started_at{};
  std::chrono::nanoseconds stall{};
  std::chrono::nanoseconds interval{};
  std::uint64_t cpu_active_ms = 0;
};

// stall / 8, kept between 0.5 s and 15 s: CPU times are read no more often than that.
std::chrono::nanoseconds activity_sampling_interval(std::chrono::nanoseconds stall);

ActivityRuleState new_activity_rule_state(SteadyInstant started_at, std::chrono::nanoseconds stall);

// The summed CPU time of the member's processes in microseconds; nothing when none is found.
using CpuSampler = std::function<std::optional<std::uint64_t>()>;

// The activity rule, applied whenever the watch looks: true condemns a member idle (no event, and
// at most 1% CPU over the latest sampling interval) for longer than the stall timeout. A member
// whose processes cannot be found is never condemned by it.
bool check_activity_rule(ActivityRuleState& state, std::uint64_t last_activity_ms,
                         SteadyInstant now, const CpuSampler& sample_cpu);

// The next instant at which the activity rule, its state as the last call left it and no sign of
// life since `last_activity_ms`, could do anything: the idle time reaching half the stall timeout
// (fresh), the next sample being due, or an idle member passing the stall timeout. A watch that
// calls the rule then, and at the latest then, decides as one that calls it every half second,
// only sooner: a sign of life meanwhile only moves that instant later, and with a stall timeout of
// a second or more the next call comes within the sampling interval, so a sign of life since the
// last call still finds the member's idle time under half the timeout and resets the rule as a
// call in between would have.
SteadyInstant activity_rule_next_check(const ActivityRuleState& state,
                                       std::uint64_t last_activity_ms);

}  // namespace tessaloom
