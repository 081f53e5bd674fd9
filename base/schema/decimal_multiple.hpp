#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_fwd.hpp"
#include "base/num/factored_number.hpp"

namespace base {

// Texts of more significant digits than this are read only as held: reading one as written costs
// time in the square of its digits, and the exact value of every double takes fewer.
constexpr std::size_t kMaxWrittenDigits = 800;

// The digits of a JSON number's text and the power of ten they are scaled by, without the sign:
// "-12.5e-3" is 125 and -4. Leading zeros are left out, trailing ones kept and counted out of
// `significant`. The exponent saturates far beyond anything a double reaches.
struct DecimalDigits {
  std::string digits;
  long long exponent = 0;
  std::size_t significant = 0;
};

DecimalDigits decimal_digits(std::string_view text);

// The two readings of a number that `multipleOf` decides on. A float is the reader's rounding of
// a decimal text, so it has two: as written, the decimal its text wrote (0.0075, 0.0001, or 2^-30
// written out in full), and as held, the float's exact binary value. Where the reader kept the
// number's text (JsonNumberTexts), that text is the reading as written; otherwise the float's
// shortest decimal is, which is what the text wrote whenever the reader kept none, and what a
// float made in code was written as. An integer is both readings, and so is an integral float of
// 2^53 or more without a text: beyond that its shortest decimal rounds away digits it has, and
// what it holds is the one integer text a float can hold.
struct NumberReadings {
  // None for a text of more than kMaxWrittenDigits significant digits.
  std::optional<FactoredNumber> written;
  FactoredNumber held;
  // `written` is the kept text itself, not a float's shortest decimal: what the number is.
  bool written_from_text = false;

  // The limbs of the longer reading, which the work of deciding on it grows with.
  std::size_t limbs() const;
};

// The readings of `number`, whose text as written is `text` when the reader kept one (else empty);
// none when it is not a finite number.
std::optional<NumberReadings> number_readings(const Json& number, std::string_view text = {});

// Whether `value` is a whole multiple of `divisor` (above 0). Where either number's text was kept,
// the numbers as written decide alone: a float rounds a long integer to one that many powers of two
// divide, so 123456789012345678901234567890 is no multiple of 4294967296 though its float is.
// Without a kept text (or with one too long to read as written), a multiple either way counts: so
// 0.0075 is a multiple of 0.0001 (as written), 1 of 2^-30 (as held), 3 * 2^64 of 3; but neither
// 2^70 nor 1e20 is one of 3, and 4.656612873077393e-9 is none of 2^-31 written in full, since
// neither the decimals nor the floats divide.
bool is_decimal_multiple(const NumberReadings& value, const NumberReadings& divisor);

}  // namespace base
