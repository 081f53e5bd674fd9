/*
 * Passes stamp formatting on to the base helpers and reads the clock with negative values raised
 * to 0.
 */
#include "domain/names/utc_stamp.hpp"

#include "time/clock.hpp"
#include "time/rfc3339.hpp"

namespace bridlewick {

std::string format_rfc3339_secs(std::int64_t seconds) {
  return base::format_rfc3339_secs(seconds);
}

std::string format_rfc3339_millis(unsigned __int128 milliseconds) {
  return base::format_rfc3339_millis_u128(milliseconds);
}

std::int64_t wall_clock_seconds() {
  const std::int64_t secs = base::unix_secs_now();
  return secs < 0 ? 0 : secs;
}

unsigned __int128 wall_clock_millis() {
  const std::int64_t ms = base::unix_millis_now();
  // The sign is tested before the cast, as -1 would become 2^128 - 1.
  return ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
}

}  // namespace bridlewick
