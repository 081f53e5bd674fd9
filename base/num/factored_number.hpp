#pragma once

// Exact non-negative rationals whose denominators hold no prime but 2 and 5: every decimal, every
// binary float and every integer is one. Whether one is a whole multiple of another is decided on
// their exact values, without rounding, however many digits they have.

#include <cstdint>
#include <string_view>
#include <vector>

namespace base {

// A number as `core` times two to the power `twos` times five to the power `fives`, `core` a whole
// number prime to ten held in 32-bit limbs, least significant first; zero has no limbs. The
// exponents count factors and are compared, never applied, so a number far beyond a double's range
// costs no more than its digits.
struct FactoredNumber {
  std::vector<std::uint32_t> core;
  long long twos = 0;
  long long fives = 0;

  bool is_zero() const { return core.empty(); }
};

// The value of the decimal digits `digits` (only '0' to '9') times ten to the power `exponent`.
// Takes time in the square of the number of digits.
FactoredNumber factored_decimal(std::string_view digits, long long exponent);

// The value of a whole number.
FactoredNumber factored_integer(std::uint64_t value);

// The exact value held by a finite double, without its sign.
FactoredNumber factored_double(double value);

// Whether `value` is a whole multiple of `divisor`, which is not zero: the divisor's core divides
// the value's, and the value holds at least as many factors of two and of five. Takes time in the
// product of the two cores' lengths.
bool is_whole_multiple(const FactoredNumber& value, const FactoredNumber& divisor);

}  // namespace base
