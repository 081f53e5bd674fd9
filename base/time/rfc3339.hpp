#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Whole seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ" in UTC. The year is zero-padded to
// at least four characters with the sign counting in the width (year -1 is "-001"); years past
// 9999 print all their digits.
std::string format_rfc3339_secs(int64_t unix_secs);

// Milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; 0 gives
// "1970-01-01T00:00:00.000Z". Negative counts render the instants before 1970.
std::string format_rfc3339_millis(int64_t unix_ms);

// The same for an unsigned 128-bit count: whole seconds beyond the largest signed 64-bit value
// are clamped to it, while the fraction is always the count's own last three digits.
std::string format_rfc3339_millis_u128(unsigned __int128 unix_ms);

// Parses an RFC 3339 instant: "YYYY-MM-DD", a separator "T", "t" or a blank, "HH:MM:SS"
// (second 60 counts as 59), an optional "." with one or more digits, and an offset "Z", "z",
// "+HH", "+HHMM" or "+HH:MM" (or "-"). The date must exist. Returns the instant in UTC.
// The fraction is cut to milliseconds by the _millis form and dropped by the _secs form.
std::optional<int64_t> parse_rfc3339_unix_millis(std::string_view text);
std::optional<int64_t> parse_rfc3339_unix_secs(std::string_view text);

}  // namespace base
