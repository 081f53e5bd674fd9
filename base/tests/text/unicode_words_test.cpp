/*
 * Checks three helpers for matching words in UTF-8 text: classing a code point as alphanumeric,
 * lower-casing a string, and decoding the character that ends at a byte position. The first two
 * run over tables of input and expected result, and the third walks back through one mixed-width
 * string.
 */
#include "base/text/unicode_words.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text/utf8.hpp"

namespace {

TEST(UnicodeWords, LettersAndDigitsOfEveryScript) {
  struct Case {
    char32_t code_point;
    bool alphanumeric;
  };
  const Case cases[] = {
      {U'a', true},           {U'Z', true},  {U'7', true},      {U'_', false},
      {U' ', false},          {U'-', false}, {U'\u00E9', true},  // é
      {U'\u0416', true},                                         // Ж
      {U'\u0663', true},                                         // Arabic-Indic digit three
      {U'\u4E2D', true},                                         // a CJK ideograph
      {U'\u00D7', false},                                        // multiplication sign
      {U'\u2014', false},                                        // em dash
      {U'\u3001', false},                                        // ideographic comma
      {U'\u00A0', false},                                        // no-break space
      {U'\U0001F642', false},                                    // an emoji
  };
  for (const Case& c : cases) {
    // The cast lets the failure message print the code point as a number: C++20 deletes stream
    // output of char32_t to a narrow stream.
    EXPECT_EQ(base::is_unicode_alphanumeric(c.code_point), c.alphanumeric)
        << "U+" << std::hex << static_cast<unsigned>(c.code_point);
  }
}

// Lowering can change the byte length: the Kelvin sign takes three bytes and its result `k` takes
// one, so offsets into the lowered text need not fit the source.
TEST(UnicodeWords, LowerCasingMapsEachCharacterAndKeepsBrokenBytes) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"HIT Your LIMIT", "hit your limit"},
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},            // ÉTÉ
      {"\u212A", "k"},                               // the Kelvin sign
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},  // one mapping a character: no final sigma
      {"a\xFF"
       "B\xE2\x82",
       "a\xFF"
       "b\xE2\x82"},  // ill-formed bytes stay as they are
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::lower_case_for_matching(c.text), c.lowered) << c.text;
  }
}

TEST(UnicodeWords, DecodingTheCharacterInFrontOfAPosition) {
  const std::string text = "a\u00E9\U0001F642";  // 1, 2 and 4 bytes
  // Positions are byte offsets just past a character: 1, then 1 + 2 = 3, then 3 + 4 = 7. At 0
  // nothing precedes the position, and a lone continuation byte has no lead, so both come back
  // with `valid` false.
  EXPECT_EQ(base::decode_utf8_before(text, 1).code_point, U'a');
  EXPECT_EQ(base::decode_utf8_before(text, 3).code_point, U'\u00E9');
  EXPECT_EQ(base::decode_utf8_before(text, 7).code_point, U'\U0001F642');
  EXPECT_FALSE(base::decode_utf8_before(text, 0).valid);
  EXPECT_FALSE(base::decode_utf8_before("\x80", 1).valid);
}

}  // namespace
