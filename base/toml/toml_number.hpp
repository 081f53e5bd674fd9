#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/toml/toml_value.hpp"

namespace base {

// Reads a bare TOML number token (integer in any base, float, inf, nan) into an integer or float
// value; the error is the message text ("floating-point number overflowed" for a float beyond
// the range of a double).
std::expected<TomlValue, std::string> parse_toml_number(std::string_view token);

}  // namespace base
