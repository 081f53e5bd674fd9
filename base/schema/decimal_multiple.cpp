// `multipleOf` on exact values. Binary floats cannot hold most decimal fractions, so a quotient
// of two of them is only near a whole number, and any tolerance for that grows wrong with the
// magnitude; both readings of each number are exact values instead, and never a third one (a
// float's shortest decimal stands for its text only where that is what the text wrote).

#include "base/schema/decimal_multiple.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/json/json.hpp"
#include "base/text/ascii.hpp"

namespace base {

namespace {

// The shortest decimal that reads back as a finite float, from its scientific form ("7.5e-03").
FactoredNumber shortest_decimal(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                     std::chars_format::scientific);
  const DecimalDigits decimal =
      decimal_digits(std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)));
  return factored_decimal(decimal.digits, decimal.exponent);
}

std::uint64_t magnitude_of(std::int64_t value) {
  return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

}  // namespace

DecimalDigits decimal_digits(std::string_view text) {
  constexpr long long kExponentLimit = 1'000'000'000'000'000;
  DecimalDigits out;
  std::size_t pos = text.starts_with('-') ? 1 : 0;
  long long fraction_digits = 0;
  bool after_point = false;
  for (; pos < text.size() && text[pos] != 'e' && text[pos] != 'E'; ++pos) {
    if (text[pos] == '.') {
      after_point = true;
      continue;
    }
    if (out.digits.empty() && text[pos] == '0') {
      if (after_point) ++fraction_digits;
      continue;
    }
    out.digits.push_back(text[pos]);
    if (after_point) ++fraction_digits;
  }
  long long exponent = 0;
  bool negative = false;
  if (pos < text.size()) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    for (; pos < text.size() && is_ascii_digit(text[pos]); ++pos) {
      exponent = std::min(kExponentLimit, exponent * 10 + (text[pos] - '0'));
    }
  }
  out.exponent = (negative ? -exponent : exponent) - fraction_digits;
  const std::size_t last = out.digits.find_last_not_of('0');
  out.significant = last == std::string::npos ? 0 : last + 1;
  return out;
}

std::size_t NumberReadings::limbs() const {
  return std::max(written ? written->core.size() : 0, held.core.size());
}

std::optional<NumberReadings> number_readings(const Json& number, std::string_view text) {
  if (number.is_number_unsigned() || number.is_number_integer()) {
    const FactoredNumber exact =
        factored_integer(number.is_number_unsigned() ? number.get<std::uint64_t>()
                                                     : magnitude_of(number.get<std::int64_t>()));
    return NumberReadings{exact, exact};
  }
  if (!number.is_number_float() || !std::isfinite(number.get<double>())) return std::nullopt;
  const double value = number.get<double>();
  NumberReadings readings{std::nullopt, factored_double(value)};
  if (!text.empty()) {
    const DecimalDigits decimal = decimal_digits(text);
    if (decimal.significant <= kMaxWrittenDigits) {
      readings.written = factored_decimal(decimal.digits, decimal.exponent);
      readings.written_from_text = true;
    }
  } else if (std::fabs(value) >= 0x1p53) {
    readings.written = readings.held;
  } else {
    readings.written = shortest_decimal(value);
  }
  return readings;
}

bool is_decimal_multiple(const NumberReadings& value, const NumberReadings& divisor) {
  if (value.written && divisor.written) {
    if (is_whole_multiple(*value.written, *divisor.written)) return true;
    if (value.written_from_text || divisor.written_from_text) return false;
  }
  return is_whole_multiple(value.held, divisor.held);
}

}  // namespace base
