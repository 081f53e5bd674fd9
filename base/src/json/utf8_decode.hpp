#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::json_internal {

// One step through UTF-8 text: the sequence starting at a byte position.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length =
      1;  // bytes taken; for an ill-formed sequence its maximal valid prefix (at least 1)
  bool valid = false;
};

// Decodes the sequence at `pos` (which must be inside `text`) under the well-formedness rules of
// Unicode: no overlong forms, no surrogates, nothing above U+10FFFF. An ill-formed sequence reports
// the length of its maximal valid prefix, so a writer that replaces it with one U+FFFD per step and
// moves on never swallows a following good character.
inline Utf8Step decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // below is overlong
    if (lead == 0xED) high = 0x9F;  // above is a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // below is overlong
    if (lead == 0xF4) high = 0x8F;  // above is past U+10FFFF
  } else {
    return {0, 1, false};
  }

  std::size_t taken = 1;
  for (std::size_t i = 0; i < need; ++i) {
    const std::size_t at = pos + taken;
    if (at >= text.size()) return {0, taken, false};
    const unsigned char b = byte(at);
    if (b < low || b > high) return {0, taken, false};
    cp = (cp << 6) | (b & 0x3F);
    ++taken;
    low = 0x80;
    high = 0xBF;
  }
  return {cp, taken, true};
}

// Appends the UTF-8 form of a Unicode scalar value.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace base::json_internal
