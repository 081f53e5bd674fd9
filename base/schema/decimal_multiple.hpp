#pragma once

#include "base/json/json_fwd.hpp"

namespace base {

// Whether the number `value` is a whole multiple of the number `divisor` (above 0). A float is
// the reader's rounding of a decimal text, so each number has two readings: as written, which is
// the shortest decimal that reads back as the float (what the text said whenever a float could
// hold it: 0.0075, 0.0001), and as held, the float's exact binary value (what a long text of a
// binary fraction said: 2^-30 written out in full). An integer is both, and so is an integral
// float of 2^53 or more: beyond that the floats are spaced wider than one, their shortest
// decimals round away digits the value has, and the value held is the one an integer text wrote
// whenever a float could hold it (3 * 2^64). `value` is a multiple when it is one with both
// numbers read as written or both read as held: 0.0075 of 0.0001, 1 of 2^-30, 3 * 2^64 of 3, but
// neither 2^70 nor 1e20 of 3. False when either is not a finite number.
bool is_decimal_multiple(const Json& value, const Json& divisor);

}  // namespace base
