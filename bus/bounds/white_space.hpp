#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere {

// Byte length of the Unicode white-space character (White_Space property) that starts at `pos`,
// or 0 when the bytes there are anything else. Works on raw bytes, so text that is not valid
// UTF-8 is simply never white space where it is broken.
inline std::size_t white_space_length(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const unsigned char b0 = at(pos);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 < 0xC2) return 0;
  const unsigned char b1 = at(pos + 1);
  if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  if (b0 != 0xE1 && b0 != 0xE2 && b0 != 0xE3) return 0;
  const unsigned char b2 = at(pos + 2);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  if (b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
    return 0;
  }
  if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  return 0;
}

// True for the bytes 0x80..0xBF, which never start a character.
inline bool is_continuation_byte(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace quillmere
