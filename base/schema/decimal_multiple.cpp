// `multipleOf` on exact decimal values. Binary floats cannot hold most decimal fractions, so a
// quotient of two of them is only near a whole number, and any tolerance for that grows wrong
// with the magnitude. Written here rather than taken from a big-number library: none is among the
// system's libraries, and the divisibility of two decimals of at most 20 digits needs none. The
// exponents, which reach several hundred, are folded in by counting factors of two and five.

#include "base/schema/decimal_multiple.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"

namespace base {

namespace {

// A number's magnitude as `digits` times ten to the power `exponent`, `digits` without a
// trailing zero (0 for zero).
struct Decimal {
  std::uint64_t digits = 0;
  int exponent = 0;
};

Decimal without_trailing_zeros(std::uint64_t digits, int exponent) {
  while (digits != 0 && digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  return {digits, exponent};
}

// The shortest round-trip digits of a finite double, read from its scientific form
// ("-7.5e-03"): at most 17 digits, so they fit 64 bits.
Decimal decimal_of_double(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                     std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::uint64_t digits = 0;
  int fraction_digits = 0;
  bool after_point = false;
  std::size_t pos = 0;
  for (; pos < text.size() && text[pos] != 'e'; ++pos) {
    if (text[pos] == '.') {
      after_point = true;
      continue;
    }
    digits = digits * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    if (after_point) ++fraction_digits;
  }
  int exponent = 0;
  if (pos < text.size()) {
    std::string_view power = text.substr(pos + 1);
    if (power.starts_with('+')) power.remove_prefix(1);
    std::from_chars(power.data(), power.data() + power.size(), exponent);
  }
  return without_trailing_zeros(digits, exponent - fraction_digits);
}

std::optional<Decimal> decimal_of(const Json& number) {
  if (number.is_number_unsigned()) return without_trailing_zeros(number.get<std::uint64_t>(), 0);
  if (number.is_number_integer()) {
    const std::int64_t value = number.get<std::int64_t>();
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return without_trailing_zeros(magnitude, 0);
  }
  if (!number.is_number_float() || !std::isfinite(number.get<double>())) return std::nullopt;
  return decimal_of_double(number.get<double>());
}

// How many times `factor` divides `n` (above 0), and `n` with them divided out.
int take_factors(std::uint64_t& n, std::uint64_t factor) {
  int count = 0;
  while (n % factor == 0) {
    n /= factor;
    ++count;
  }
  return count;
}

}  // namespace

bool is_decimal_multiple(const Json& value, const Json& divisor) {
  const std::optional<Decimal> a = decimal_of(value);
  const std::optional<Decimal> b = decimal_of(divisor);
  if (!a || !b || b->digits == 0) return false;
  if (a->digits == 0) return true;
  // a.digits * 10^a.exponent / (b.digits * 10^b.exponent) is whole.
  const long shift = static_cast<long>(a->exponent) - b->exponent;
  if (shift >= 0) {
    // b.digits divides a.digits * 10^shift: its part prime to ten divides a.digits, and a.digits
    // with the shift holds at least as many factors of two and of five as b.digits.
    std::uint64_t rest = b->digits;
    const int twos = take_factors(rest, 2);
    const int fives = take_factors(rest, 5);
    std::uint64_t held = a->digits;
    if (held % rest != 0) return false;
    return take_factors(held, 2) + shift >= twos && take_factors(held, 5) + shift >= fives;
  }
  // b.digits * 10^-shift divides a.digits, which it cannot once it is larger.
  unsigned __int128 scaled = b->digits;
  for (long i = 0; i < -shift; ++i) {
    scaled *= 10;
    if (scaled > a->digits) return false;
  }
  return a->digits % scaled == 0;
}

}  // namespace base
