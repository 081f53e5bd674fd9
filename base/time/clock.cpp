// The wall and monotonic clocks, read in one place so that callers never mix them up.
#include "base/time/clock.hpp"

#include <time.h>

#include "base/time/civil.hpp"
#include "base/time/rfc3339.hpp"

namespace base {

namespace {

// Each reading is taken as nanoseconds in one int64_t and then cut to the unit asked for.
// Wall-clock values can jump when the system time is set, so elapsed time needs the monotonic
// ones, which say nothing about the date.
int64_t read_nanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int64_t unix_millis_now() {
  // Rounds down before 1970 as well: -1 ns is millisecond -1, not 0.
  return floor_div(read_nanos(CLOCK_REALTIME), 1'000'000);
}

int64_t unix_secs_now() {
  return floor_div(read_nanos(CLOCK_REALTIME), 1'000'000'000);
}

std::string now_rfc3339_millis() {
  const int64_t ms = unix_millis_now();
  return format_rfc3339_millis(ms < 0 ? 0 : ms);
}

int64_t monotonic_millis() {
  return read_nanos(CLOCK_MONOTONIC) / 1'000'000;
}

int64_t monotonic_nanos() {
  return read_nanos(CLOCK_MONOTONIC);
}

std::chrono::steady_clock::time_point steady_after(std::chrono::steady_clock::time_point from,
                                                   std::chrono::nanoseconds span) {
  using Clock = std::chrono::steady_clock;
  if (span <= std::chrono::nanoseconds::zero()) return from;
  // Compares with the room left, since adding first could overflow; a span too long becomes the
  // latest time point.
  if (span >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(span);
}

}  // namespace base
