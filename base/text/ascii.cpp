// ASCII words and numbers matched as the typed-value and command-line readers spell them.
#include "base/text/ascii.hpp"

namespace base {

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only `text` is folded, so a capital in `lower_word` could never match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

bool is_unsigned_decimal(std::string_view text) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && is_ascii_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i, ++digits;
  }
  // The count covers both sides of the point, so "5." and ".5" pass while "." and the empty text
  // do not.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_ascii_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Leftover characters refuse the text: "1.2.3" stops at the second point.
  return i == text.size();
}

bool is_signed_decimal(std::string_view text) {
  // Removes one sign only; "+-5" leaves "-5", which is refused.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return is_unsigned_decimal(text);
}

std::optional<int> read_fixed_digits(std::string_view text, std::size_t pos, std::size_t count) {
  // `pos` is tested first so that the subtraction cannot wrap.
  if (pos > text.size() || count > text.size() - pos) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is absent too.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps. With 1844674407370955161 held, a final 5 just
    // fits, while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace base
