#pragma once

#include <cstdint>

namespace tessaloom {

// A span of time: whole seconds (the full unsigned 64-bit range) and nanoseconds below one
// second. Wider than std::chrono's signed nanosecond count, which ends after 292 years.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999

  bool is_zero() const { return seconds == 0 && nanoseconds == 0; }
  bool operator==(const Duration&) const = default;
};

}  // namespace tessaloom
