#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// One step of decoding: the character at a position, or the length of the maximal invalid
// subpart found there (a lead byte and the continuation bytes that could still have been valid).
struct Utf8Step {
  char32_t code_point = 0;  // U+FFFD when !valid
  std::size_t length = 0;   // bytes consumed, at least 1 unless pos is at the end
  bool valid = false;
};

// Decodes the sequence that starts at `pos` (pos < text.size()).
Utf8Step decode_utf8_at(std::string_view text, std::size_t pos);

// Decodes the character in front of `pos` (0 < pos <= text.size()): the sequence that starts at
// the nearest character boundary below `pos`.
Utf8Step decode_utf8_before(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Offset of the first byte of the first ill-formed sequence, or npos when the whole text is
// well-formed UTF-8.
std::size_t find_invalid_utf8(std::string_view text);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view text);

// Appends the UTF-8 encoding of a scalar value; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Number of characters, an invalid subpart counting as one.
std::size_t utf8_char_count(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Removes Unicode white space from both ends; invalid bytes count as non-white-space.
std::string_view trim_white_space(std::string_view text);

// Nothing left after trimming white space (the empty text is blank).
bool is_blank(std::string_view text);

// Whether `pos` is a character boundary: the start, the end, or a byte that is not a
// continuation byte.
bool is_utf8_boundary(std::string_view text, std::size_t pos);

// The largest boundary at or below max_bytes (clamped to the size).
std::size_t utf8_floor_boundary(std::string_view text, std::size_t max_bytes);

// The smallest boundary at or above pos (clamped to the size).
std::size_t utf8_ceil_boundary(std::string_view text, std::size_t pos);

// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view utf8_prefix_at_most(std::string_view text, std::size_t max_bytes);

// The longest suffix of at most max_bytes bytes that starts on a character boundary.
std::string_view utf8_suffix_at_most(std::string_view text, std::size_t max_bytes);

// The first max_chars characters (the whole text when it has no more).
std::string_view utf8_first_chars(std::string_view text, std::size_t max_chars);

// The UTF-8 byte-order mark, which editors may put in front of a document.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The text after a leading byte-order mark (the text itself when it has none).
constexpr std::string_view without_byte_order_mark(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

}  // namespace base
