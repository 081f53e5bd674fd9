#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// Matching of words and numbers spelled in ASCII, as the readers of typed values and command-line
// values do it: no locale, no blanks, no other alphabets.

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}

constexpr bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

constexpr bool is_ascii_alnum(char c) {
  return is_ascii_lower(c) || is_ascii_upper(c) || is_ascii_digit(c);
}

// The value of a hexadecimal digit in either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An ASCII control character: U+0000 to U+001F and DEL (U+007F).
constexpr bool is_ascii_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// A control character of Unicode (general category Cc): the ASCII ones and U+0080 to U+009F.
// Texts that end up in one line of a message or a file name refuse or blank these.
constexpr bool is_control_code_point(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A bidirectional embedding, override or isolate (U+202A to U+202E, U+2066 to U+2069): a
// terminal that honours them shows the text around them in another order than it is stored.
constexpr bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// `text` equals `lower_word` (written in lower case) with ASCII letters compared in any case.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word);

// Digits with an optional decimal point (a digit on at least one side of it) and an optional
// exponent ("e" or "E", an optional sign, at least one digit): "5", "2.", ".5", "1.5e-3". No
// sign in front, no blanks, no "inf" or "nan".
bool is_unsigned_decimal(std::string_view text);

// The same after one optional "+" or "-".
bool is_signed_decimal(std::string_view text);

// Exactly `count` decimal digits at byte `pos` of `text` (at most nine, so the value fits an
// int), as dates and times write their fields; absent when the text is shorter or holds another
// character there.
std::optional<int> read_fixed_digits(std::string_view text, std::size_t pos, std::size_t count);

// Decimal digits after one optional "+", as the kernel's files and owner records write numbers;
// absent for anything else or a value beyond 64 bits.
std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text);

}  // namespace base
