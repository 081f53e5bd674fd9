#pragma once

#include <string_view>

namespace base {

// Matching of words and numbers spelled in ASCII, as the readers of typed values and command-line
// values do it: no locale, no blanks, no other alphabets.

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// `text` equals `lower_word` (written in lower case) with ASCII letters compared in any case.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word);

// Digits with an optional decimal point (a digit on at least one side of it) and an optional
// exponent ("e" or "E", an optional sign, at least one digit): "5", "2.", ".5", "1.5e-3". No
// sign in front, no blanks, no "inf" or "nan".
bool is_unsigned_decimal(std::string_view text);

// The same after one optional "+" or "-".
bool is_signed_decimal(std::string_view text);

// The value of a hex digit of either case; -1 for any other character.
constexpr int ascii_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
