#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/duration.hpp"

namespace tessaloom {

// A non-negative decimal number of hours as a duration, or the reason it is refused.
std::expected<Duration, std::string> parse_min_age_hours(std::string_view text);

// The same, as the command-line parser's check of a value.
std::optional<std::string> check_min_age_hours(std::string_view text);

// "24", made once per process on first use.
const std::string& min_age_hours_default_text();

}  // namespace tessaloom
