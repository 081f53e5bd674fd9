#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

// Wall clock: milliseconds since the epoch (negative when the clock reads before 1970).
int64_t unix_millis_now();

// Wall clock: whole seconds since the epoch (floored; negative before 1970).
int64_t unix_secs_now();

// The current instant as "YYYY-MM-DDTHH:MM:SS.mmmZ"; a clock before the epoch reads as
// "1970-01-01T00:00:00.000Z".
std::string now_rfc3339_millis();

// Monotonic clock, for deadlines and elapsed times; unrelated to the wall clock.
int64_t monotonic_millis();
int64_t monotonic_nanos();

// `from` plus `span` on the monotonic clock, the clock's latest instant when that would not fit:
// a deadline that far away is one never reached. A negative span counts as none.
std::chrono::steady_clock::time_point steady_after(std::chrono::steady_clock::time_point from,
                                                   std::chrono::nanoseconds span);

}  // namespace base
