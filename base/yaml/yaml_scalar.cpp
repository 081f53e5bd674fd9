// Typing plain YAML scalars (null, booleans, integers, floats) by the core schema.
#include "base/yaml/yaml_scalar.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/text/ascii.hpp"

namespace base {
namespace {

// Decides which JSON value a plain scalar stands for by trying the forms in a fixed order: null,
// booleans, integers, decimal floats, then the non-finite words. Text that matches none of them is
// returned as a string. An error means that the text is a number that cannot be held as a finite
// float, and the caller chooses whether to refuse it or keep the text.
std::size_t digits_from(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at + n < text.size() && is_ascii_digit(text[at + n])) ++n;
  return n;
}

// [-+]?[0-9]+
bool looks_integer(std::string_view text) {
  // A sign alone does not count, since at least one digit must follow it and the digits must reach
  // the end of the text.
  std::size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  const std::size_t n = digits_from(text, at);
  return n > 0 && at + n == text.size();
}

// The infinity words are compared after an optional sign is removed, the NaN words against the
// whole text. So -.inf matches, while -.nan does not and stays a string.
bool is_non_finite_word(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
  for (std::string_view word : {".inf", ".Inf", ".INF"}) {
    if (rest == word) return true;
  }
  for (std::string_view word : {".nan", ".NaN", ".NAN"}) {
    if (text == word) return true;
  }
  return false;
}

}  // namespace

std::expected<Json, std::string> type_plain_scalar(std::string_view text) {
  if (text.empty() || text == "~" || equals_ignoring_ascii_case(text, "null")) return Json(nullptr);
  if (equals_ignoring_ascii_case(text, "true")) return Json(true);
  if (equals_ignoring_ascii_case(text, "false")) return Json(false);

  std::string_view unsigned_text = text;
  // std::from_chars does not accept a leading plus, so it is removed here. A minus stays in place,
  // so this text can still be negative when it is read as a float below.
  if (!unsigned_text.empty() && unsigned_text[0] == '+') unsigned_text.remove_prefix(1);
  if (looks_integer(text)) {
    // Negative numbers are read as int64 and the others as uint64, which covers -2^63 to 2^64 - 1.
    // Thus 18446744073709551615 stays an integer, while 18446744073709551616 fails here and
    // becomes a float. Leading zeros are read as decimal: 007 gives 7.
    if (text[0] == '-') {
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size()) return Json(n);
    } else {
      std::uint64_t n = 0;
      const auto [end, ec] =
          std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), n);
      if (ec == std::errc() && end == unsigned_text.data() + unsigned_text.size()) return Json(n);
    }
    // Too large for a 64-bit integer: read on as a float, like any other decimal number.
  }
  // The integer test is repeated to let through the integers that did not fit in 64 bits above.
  if (looks_integer(text) || is_signed_decimal(text)) {
    double number = 0;
    const auto [end, ec] =
        std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), number);
    if ((ec == std::errc() || ec == std::errc::result_out_of_range) &&
        end == unsigned_text.data() + unsigned_text.size()) {
      if (ec == std::errc::result_out_of_range || !std::isfinite(number)) {
        // from_chars reports underflow the same way; a tiny number is zero, a huge one infinite.
        bool tiny = true;
        for (char c : unsigned_text) {
          if (c == 'e' || c == 'E') break;
          if (c >= '1' && c <= '9') {
            tiny = false;
            break;
          }
        }
        if (tiny) return Json(0.0);
        const auto exponent_at = unsigned_text.find_first_of("eE");
        if (exponent_at != std::string_view::npos &&
            unsigned_text.substr(exponent_at + 1).starts_with('-')) {
          return Json(0.0);
        }
        return std::unexpected(fmt::format("the number {} is too large for a float", text));
      }
      return Json(number);
    }
  }
  if (is_non_finite_word(text)) {
    return std::unexpected(fmt::format("a non-finite number ({}) is not allowed", text));
  }
  // Words such as yes and on end here as strings; only true and false, in any letter case, are
  // booleans.
  return Json(std::string(text));
}

}  // namespace base
