// `multipleOf` on exact values. Binary floats cannot hold most decimal fractions, so a quotient
// of two of them is only near a whole number, and any tolerance for that grows wrong with the
// magnitude. Written here rather than taken from a big-number library: none is among the
// system's libraries, and a number of at most 64 significant bits times a power of two and a
// power of five needs none. The exponents, which reach about a thousand, are compared by
// counting, never applied.

#include "base/schema/decimal_multiple.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"

namespace base {

namespace {

// A number's magnitude as `core` times two to the power `twos` times five to the power `fives`,
// `core` prime to ten (0 for zero). Every decimal and every float has this form.
struct Factored {
  std::uint64_t core = 0;
  long twos = 0;
  long fives = 0;
};

Factored factored(std::uint64_t digits, long twos, long fives) {
  if (digits == 0) return {};
  while (digits % 2 == 0) {
    digits /= 2;
    ++twos;
  }
  while (digits % 5 == 0) {
    digits /= 5;
    ++fives;
  }
  return {digits, twos, fives};
}

// Whether `a` is a whole multiple of `b` (above 0): `b`'s core divides `a`'s, and `a` holds at
// least as many factors of two and of five.
bool divides(const Factored& a, const Factored& b) {
  if (b.core == 0) return false;
  if (a.core == 0) return true;
  return a.core % b.core == 0 && a.twos >= b.twos && a.fives >= b.fives;
}

// The exact value of a finite float: its significand (at most 53 bits) times a power of two.
Factored binary_of_double(double value) {
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  const auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  return factored(significand, exponent - 53, 0);
}

// The shortest decimal that reads back as a finite float, from its scientific form
// ("7.5e-03"): at most 17 digits, so they fit 64 bits.
Factored decimal_of_double(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                     std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::uint64_t digits = 0;
  long fraction_digits = 0;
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
  return factored(digits, exponent - fraction_digits, exponent - fraction_digits);
}

// A number's two readings; equal for an integer and for an integral float of 2^53 or more.
struct Readings {
  Factored written;
  Factored held;
};

std::optional<Readings> readings_of(const Json& number) {
  if (number.is_number_unsigned()) {
    const Factored exact = factored(number.get<std::uint64_t>(), 0, 0);
    return Readings{exact, exact};
  }
  if (number.is_number_integer()) {
    const std::int64_t value = number.get<std::int64_t>();
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const Factored exact = factored(magnitude, 0, 0);
    return Readings{exact, exact};
  }
  if (!number.is_number_float() || !std::isfinite(number.get<double>())) return std::nullopt;
  const double value = number.get<double>();
  const Factored held = binary_of_double(value);
  if (std::fabs(value) >= 0x1p53) return Readings{held, held};
  return Readings{decimal_of_double(value), held};
}

}  // namespace

bool is_decimal_multiple(const Json& value, const Json& divisor) {
  const std::optional<Readings> a = readings_of(value);
  const std::optional<Readings> b = readings_of(divisor);
  if (!a || !b) return false;
  return divides(a->written, b->written) || divides(a->held, b->held);
}

}  // namespace base
