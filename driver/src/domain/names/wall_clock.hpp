#pragma once

#include <cstdint>

namespace bridlewick {

// Wall-clock seconds since the epoch for the driver's stamps and day files: 0 when the clock
// reads before 1970, so no record is ever stamped with an instant before the epoch.
std::int64_t wall_clock_seconds();

}  // namespace bridlewick
