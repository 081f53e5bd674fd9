/*
 * Reads the system clock in whole seconds, raising negative readings to 0.
 */
#include "driver/domain/names/wall_clock.hpp"

#include "base/time/clock.hpp"

namespace bridlewick {

std::int64_t wall_clock_seconds() {
  const std::int64_t secs = base::unix_secs_now();
  return secs < 0 ? 0 : secs;
}

}  // namespace bridlewick
