#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json/json_writer.hpp"

namespace base {

// The value of a plain (unquoted) YAML scalar, tried in this order: null (empty, "~", "null" in
// any letter case), boolean ("true" or "false" in any letter case, no other words), integer
// (decimal digits with an optional sign), float (decimal with a point and/or an exponent), else
// the text as a string. A non-finite float (.inf, .nan, or a number too large for a double) is
// refused with the reason as the error.
std::expected<Json, std::string> type_plain_scalar(std::string_view text);

}  // namespace base
