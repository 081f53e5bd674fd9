#include "base/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\0"s, true},
      {"\xC2\x80", true},           // U+0080, smallest two-byte
      {"\xDF\xBF", true},           // U+07FF
      {"\xE0\xA0\x80", true},       // U+0800
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},       // U+E000, just above them
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xF0\x90\x80\x80", true},   // U+10000
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte
      {"\xED\xA0\x80", false},      // high surrogate
      {"\xED\xBF\xBF", false},      // low surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false},  // lead byte never valid
      {"\xFF", false},
      {"\x80", false},  // lone continuation
      {"\xC3", false},  // truncated at the end
      {"\xE2\x82", false},
      {"a\xC3(", false},  // continuation missing mid-text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(base::find_invalid_utf8(c.bytes) == std::string_view::npos, c.valid)
        << testing::PrintToString(c.bytes);
  }
  // The offset is where the first ill-formed sequence starts, past any good text before it.
  EXPECT_EQ(base::find_invalid_utf8("a\xC3("), 1u);
  EXPECT_EQ(base::find_invalid_utf8("\xC3\xA9\xE2\x82\xAC x \xED\xA0\x80"), 8u);
  EXPECT_EQ(base::find_invalid_utf8("ok\xF0\x9F\x98"), 2u);
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  EXPECT_EQ(base::utf8_lossy("abc"), "abc");
  EXPECT_EQ(base::utf8_lossy("a\xFF"
                             "b"),
            "a" + kFffd + "b");
  // A truncated three-byte sequence is one subpart; the byte that broke it starts afresh.
  EXPECT_EQ(base::utf8_lossy("\xE2\x82"
                             "A"),
            kFffd + "A");
  // A surrogate's lead allows only 80..9F next, so each of its three bytes is a subpart.
  EXPECT_EQ(base::utf8_lossy("\xED\xA0\x80"), kFffd + kFffd + kFffd);
  // Overlong lead bytes are invalid on their own.
  EXPECT_EQ(base::utf8_lossy("\xC0\xAF"), kFffd + kFffd);
  EXPECT_EQ(base::utf8_lossy("\xF0\x9F\x98"), kFffd);
  EXPECT_EQ(base::utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(base::utf8_char_count("a\xC3\xA9\xFF\xF0\x9F\x98\x80"), 4u);
}

TEST(Utf8, WhiteSpaceAndBlank) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                      0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(base::is_unicode_white_space(cp)) << std::hex << static_cast<int>(cp);
  }
  // Zero-width space, byte-order mark and the information separators are not white space.
  for (char32_t cp : {0x200B, 0xFEFF, 0x1C, 0x1F, 0x180E, 0x61, 0}) {
    EXPECT_FALSE(base::is_unicode_white_space(cp)) << std::hex << static_cast<int>(cp);
  }
  EXPECT_EQ(base::trim_white_space(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(base::trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(base::trim_white_space(" \xFF "), "\xFF");
  EXPECT_TRUE(base::is_blank(""));
  EXPECT_TRUE(base::is_blank(" \r\n\xE2\x80\xA8"));
  EXPECT_FALSE(base::is_blank(" . "));
}

// The end is found walking back from the last byte; a broken or stray sequence at the end must
// stay, as it does when the text is decoded from its start.
TEST(Utf8, TrimmingTheEndKeepsBrokenSequences) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"x\xE2\x80\xA8", "x"},                       // U+2028 at the end
      {"x\x80\x80\x80\x80 ", "x\x80\x80\x80\x80"},  // stray continuation bytes
      {"x\xE2\x80", "x\xE2\x80"},                   // a sequence cut short
      {"x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},   // white space followed by a stray byte
      {"x\xF0\xE3\x80\x80", "x\xF0"},               // an invalid lead before white space
      {"\xE3\x80\x80\xE3\x80\x80", ""},
      {" \xA0", "\xA0"},  // a lone continuation byte is not U+00A0
  };
  for (const auto& c : cases) EXPECT_EQ(base::trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Utf8, CuttingStaysOnCharacterBoundaries) {
  const std::string text =
      "ab\xC3\xA9"
      "c\xF0\x9F\x98\x80";  // a b é c 😀 : 1+1+2+1+4 bytes
  EXPECT_EQ(base::utf8_prefix_at_most(text, 3), "ab");
  EXPECT_EQ(base::utf8_prefix_at_most(text, 4), "ab\xC3\xA9");
  EXPECT_EQ(base::utf8_prefix_at_most(text, 8),
            "ab\xC3\xA9"
            "c");
  EXPECT_EQ(base::utf8_prefix_at_most(text, 100), text);
  EXPECT_EQ(base::utf8_suffix_at_most(text, 3), "");
  EXPECT_EQ(base::utf8_suffix_at_most(text, 5), "c\xF0\x9F\x98\x80");
  EXPECT_EQ(base::utf8_suffix_at_most(text, 6), "c\xF0\x9F\x98\x80");
  EXPECT_EQ(base::utf8_suffix_at_most(text, 7),
            "\xC3\xA9"
            "c\xF0\x9F\x98\x80");
  EXPECT_EQ(base::utf8_first_chars(text, 3), "ab\xC3\xA9");
  EXPECT_EQ(base::utf8_first_chars(text, 9), text);
}

TEST(Utf8, AppendEncodesAndReplacesNonScalars) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) base::append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  out.clear();
  base::append_utf8(out, 0xD800);
  base::append_utf8(out, 0x110000);
  EXPECT_EQ(out, kFffd + kFffd);
}

}  // namespace
