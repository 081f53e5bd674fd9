#pragma once

#include "base/json/json_fwd.hpp"

namespace base {

// Whether the number `value` is a whole multiple of the number `divisor` (above 0), decided on
// their exact decimal values: an integer as it is held, a float as the shortest decimal that
// reads back as it, which is what the JSON text wrote whenever a float could hold that. So 0.0075
// is a multiple of 0.0001 and 1e20 is not one of 3. False when either is not a finite number.
bool is_decimal_multiple(const Json& value, const Json& divisor);

}  // namespace base
