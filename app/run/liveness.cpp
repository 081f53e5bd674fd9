// The two liveness rules a member engine applies while it waits for its turn: the heartbeat rule
// (the process still beats) and the activity rule (the member still does something, judged by
// its events and, failing those, by the CPU its processes use).
#include "app/run/liveness.hpp"

#include <algorithm>
#include <limits>

#include "base/num/saturating.hpp"
#include "base/time/clock.hpp"

namespace tessaloom {
namespace {

using std::chrono::nanoseconds;

// The most milliseconds a span of nanoseconds holds.
constexpr std::uint64_t kMaxMillis =
    static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max() / 1'000'000);

nanoseconds millis(std::uint64_t ms) {
  return nanoseconds(static_cast<nanoseconds::rep>(std::min(ms, kMaxMillis)) * 1'000'000);
}

// `from` plus `ms` milliseconds, the latest instant when that lies beyond the clock.
SteadyInstant after_millis(SteadyInstant from, std::uint64_t ms) {
  if (ms >= kMaxMillis) return SteadyInstant::max();
  return base::steady_after(from, millis(ms));
}

// The fewest whole milliseconds whose span is strictly longer than `span`, and the fewest whose
// span is at least `span`: a rule over whole milliseconds first answers differently there.
std::uint64_t millis_beyond(nanoseconds span) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(std::max(span, nanoseconds(0)));
  return static_cast<std::uint64_t>(ms.count()) + 1;
}
std::uint64_t millis_reaching(nanoseconds span) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(span, nanoseconds(0)));
  return static_cast<std::uint64_t>(ms.count());
}

std::uint64_t micros_between(SteadyInstant from, SteadyInstant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace

std::uint64_t millis_since(SteadyInstant start, SteadyInstant now) {
  if (now <= start) return 0;
  // A steady-clock span always fits in 64 bits of milliseconds.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

bool heartbeat_rule_condemns(std::uint64_t last_beat_ms, SteadyInstant writer_start,
                             SteadyInstant now, nanoseconds timeout) {
  const std::uint64_t elapsed = millis_since(writer_start, now);
  const std::uint64_t since_beat = elapsed > last_beat_ms ? elapsed - last_beat_ms : 0;
  return millis(since_beat) > timeout;
}

SteadyInstant heartbeat_rule_deadline(std::uint64_t last_beat_ms, SteadyInstant writer_start,
                                      nanoseconds timeout) {
  return after_millis(writer_start, base::saturating_add(last_beat_ms, millis_beyond(timeout)));
}

nanoseconds member_heartbeat_cadence(nanoseconds heartbeat_timeout) {
  return std::max<nanoseconds>(heartbeat_timeout / 4, std::chrono::seconds(1));
}

nanoseconds activity_sampling_interval(nanoseconds stall) {
  return std::clamp<nanoseconds>(stall / 8, std::chrono::milliseconds(500),
                                 std::chrono::seconds(15));
}

ActivityRuleState new_activity_rule_state(SteadyInstant started_at, nanoseconds stall) {
  ActivityRuleState state;
  state.started_at = started_at;
  state.stall = stall;
  state.interval = activity_sampling_interval(stall);
  return state;
}

bool check_activity_rule(ActivityRuleState& state, std::uint64_t last_activity_ms,
                         SteadyInstant now, const CpuSampler& sample_cpu) {
  const std::uint64_t elapsed_ms = millis_since(state.started_at, now);
  const std::uint64_t last = std::max(state.cpu_active_ms, last_activity_ms);
  const nanoseconds idle = millis(elapsed_ms > last ? elapsed_ms - last : 0);
  if (idle < state.stall / 2) {
    state.phase = ActivityPhase::Fresh;
    return false;
  }
  if (state.phase != ActivityPhase::Fresh && now - state.sampled_at < state.interval) {
    return state.phase == ActivityPhase::Idle && idle > state.stall;
  }
  const std::optional<std::uint64_t> total = sample_cpu ? sample_cpu() : std::nullopt;
  if (!total) {
    state.phase = ActivityPhase::Unmeasured;
    state.sampled_at = now;
    return false;
  }
  if (state.phase == ActivityPhase::Fresh || state.phase == ActivityPhase::Unmeasured) {
    state.phase = ActivityPhase::Progressing;
    state.cpu_us = *total;
    state.sampled_at = now;
    return false;
  }
  const std::uint64_t wall_us = micros_between(state.sampled_at, now);
  // A drop counts too: a busy process that exited takes its CPU time out of the sum.
  const std::uint64_t delta = *total > state.cpu_us ? *total - state.cpu_us : state.cpu_us - *total;
  if (delta > wall_us / 100) {
    state.cpu_active_ms = elapsed_ms;
    state.phase = ActivityPhase::Progressing;
  } else {
    state.phase = ActivityPhase::Idle;
  }
  state.cpu_us = *total;
  state.sampled_at = now;
  return state.phase == ActivityPhase::Idle && idle > state.stall;
}

SteadyInstant activity_rule_next_check(const ActivityRuleState& state,
                                       std::uint64_t last_activity_ms) {
  const std::uint64_t last = std::max(state.cpu_active_ms, last_activity_ms);
  if (state.phase == ActivityPhase::Fresh) {
    return after_millis(state.started_at,
                        base::saturating_add(last, millis_reaching(state.stall / 2)));
  }
  SteadyInstant next = base::steady_after(state.sampled_at, state.interval);
  if (state.phase == ActivityPhase::Idle) {
    next = std::min(next, after_millis(state.started_at,
                                       base::saturating_add(last, millis_beyond(state.stall))));
  }
  return next;
}

}  // namespace tessaloom
