#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace bridlewick {

// Wall-clock seconds since the epoch for the driver's stamps and day files: 0 when the clock
// reads before 1970, so no record is ever stamped with an instant before the epoch.
std::int64_t wall_clock_seconds();

// The text itself when it is an instant in exactly the form "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::optional<std::string> is_rfc3339_millis(std::string_view text);

// An RFC 3339 instant in UTC (zone Z or z, or a zero offset +00, -00, +0000, -0000, +00:00,
// -00:00; fraction optional), given again as "YYYY-MM-DDTHH:MM:SSZ" with the fraction
// dropped. The error text is "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got
// `{}`" with the text's control characters replaced by blanks.
std::expected<std::string, std::string> parse_utc_instant(std::string_view text);

}  // namespace bridlewick
