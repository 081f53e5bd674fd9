// TOML integers and floats read from their token text: bases, underscores, signs, inf and nan.
#include "base/toml/toml_number.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text/ascii.hpp"

namespace base {
namespace {

int digit_value(char c, int base) {
  const int v = hex_digit_value(c);
  return v < base ? v : -1;
}

// Reads digits of `base` from `pos`, each "_" standing between two digits; appends the digits
// to `out`. False when there is no digit or an underscore is misplaced.
bool read_digits(std::string_view s, std::size_t& pos, int base, std::string& out) {
  std::size_t start = pos;
  while (pos < s.size()) {
    char c = s[pos];
    if (digit_value(c, base) >= 0) {
      out += c;
      ++pos;
    } else if (c == '_') {
      bool before = pos > start && digit_value(s[pos - 1], base) >= 0;
      bool after = pos + 1 < s.size() && digit_value(s[pos + 1], base) >= 0;
      if (!before || !after) return false;
      ++pos;
    } else {
      break;
    }
  }
  return pos > start;
}

std::expected<TomlValue, std::string> invalid(std::string_view token) {
  return std::unexpected(fmt::format("invalid number `{}`", token));
}

std::expected<TomlValue, std::string> out_of_range(std::string_view token) {
  return std::unexpected(fmt::format("integer `{}` is out of the 64-bit range", token));
}

// Accumulates digits into an unsigned 64-bit magnitude; false on overflow.
bool accumulate(std::string_view digits, int base, std::uint64_t& value) {
  value = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(digit_value(c, base));
    auto b = static_cast<std::uint64_t>(base);
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / b) return false;
    value = value * b + d;
  }
  return true;
}

}  // namespace

std::expected<TomlValue, std::string> parse_toml_number(std::string_view token) {
  if (token.empty()) return invalid(token);
  std::size_t pos = 0;
  bool negative = false;
  bool has_sign = token[0] == '+' || token[0] == '-';
  if (has_sign) {
    negative = token[0] == '-';
    pos = 1;
  }
  std::string_view rest = token.substr(pos);
  if (rest == "inf" || rest == "nan") {
    double v = rest == "inf" ? std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::quiet_NaN();
    return make_toml_float(negative ? -v : v);
  }

  // Hexadecimal, octal and binary integers take no sign; leading zeros are fine after the prefix.
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
    if (has_sign) return invalid(token);
    int base = rest[1] == 'x' ? 16 : rest[1] == 'o' ? 8 : 2;
    std::size_t p = pos + 2;
    std::string digits;
    if (!read_digits(token, p, base, digits) || p != token.size()) return invalid(token);
    std::uint64_t value = 0;
    if (!accumulate(digits, base, value)) return out_of_range(token);
    return make_toml_integer(TomlInteger::of_unsigned(value));
  }

  std::string int_digits;
  if (!read_digits(token, pos, 10, int_digits)) return invalid(token);
  if (int_digits.size() > 1 && int_digits[0] == '0') return invalid(token);
  if (pos == token.size()) {
    std::uint64_t magnitude = 0;
    if (!accumulate(int_digits, 10, magnitude)) return out_of_range(token);
    constexpr std::uint64_t kNegativeLimit = static_cast<std::uint64_t>(INT64_MAX) + 1;
    if (negative && magnitude > kNegativeLimit) return out_of_range(token);
    return make_toml_integer(TomlInteger{magnitude, negative && magnitude != 0});
  }

  std::string clean = (negative ? "-" : "") + int_digits;
  if (token[pos] == '.') {
    ++pos;
    std::string frac;
    if (!read_digits(token, pos, 10, frac)) return invalid(token);
    clean += '.' + frac;
  }
  if (pos < token.size() && (token[pos] == 'e' || token[pos] == 'E')) {
    ++pos;
    clean += 'e';
    if (pos < token.size() && (token[pos] == '+' || token[pos] == '-')) clean += token[pos++];
    std::string exp;
    if (!read_digits(token, pos, 10, exp)) return invalid(token);
    clean += exp;
  }
  if (pos != token.size()) return invalid(token);
  double value = 0;
  auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow the same way; only a result beyond the largest double is
    // refused, a tiny one reads as the nearest representable number.
    value = std::strtod(clean.c_str(), nullptr);
    if (std::isinf(value)) return std::unexpected(std::string("floating-point number overflowed"));
  } else if (result.ec != std::errc() || result.ptr != clean.data() + clean.size()) {
    return invalid(token);
  }
  return make_toml_float(value);
}

}  // namespace base
