// The envelope clock: the wall clock cut (not rounded) to milliseconds, so a stamp never names
// a millisecond that has not begun yet.
#include "bus/journal/journal_clock.hpp"

#include "base/time/rfc3339.hpp"

namespace quillmere {

std::string rfc3339_millis_at(std::chrono::system_clock::time_point instant) {
  const auto millis =
      std::chrono::floor<std::chrono::milliseconds>(instant.time_since_epoch()).count();
  return base::format_rfc3339_millis(millis < 0 ? 0 : millis);
}

}  // namespace quillmere
