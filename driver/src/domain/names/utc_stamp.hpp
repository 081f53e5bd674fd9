#pragma once

#include <cstdint>
#include <string>

namespace bridlewick {

// Whole seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ" in UTC on the proleptic Gregorian
// calendar. Years print at least four wide with the sign inside the width ("-001"), and all
// their digits above 9999, so every input has a text.
std::string format_rfc3339_secs(std::int64_t seconds);

// Milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ". Seconds beyond the signed 64-bit
// range are clamped to its top; the fraction always comes from the input itself.
std::string format_rfc3339_millis(unsigned __int128 milliseconds);

// Wall-clock seconds and milliseconds since the epoch, 0 when the clock reads before it.
std::int64_t wall_clock_seconds();
unsigned __int128 wall_clock_millis();

}  // namespace bridlewick
