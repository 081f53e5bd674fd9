// UTF-8 decoding, validation and lossy repair (ill-formed sequences become U+FFFD), by the
// maximal-subpart rule.
#include "base/text/utf8.hpp"

#include <cstdint>

#include "base/text/byte_runs.hpp"

namespace base {

namespace {

// The forward scans here move by the length that decode_utf8_at reports, which covers ill-formed
// bytes too, so they get past bad input instead of stopping at it. The boundary functions do not
// decode: they only ask whether a byte has the form 10xxxxxx, so a cut they choose can still lie
// next to ill-formed bytes. Nothing is kept between calls, and each string_view returned is a part
// of the caller's text, valid only as long as that text is.
constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

Utf8Step decode_utf8_at(std::string_view text, std::size_t pos) {
  // Length 0 occurs only here, so a loop that adds the length must test for the end itself or it
  // would stand still.
  if (pos >= text.size()) return Utf8Step{kReplacement, 0, false};
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return Utf8Step{lead, 1, true};

  // The lead byte fixes the length and the allowed range of the second byte; the ranges
  // exclude overlong forms, surrogates and values past U+10FFFF.
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    // E0 9F BF would spell U+07FF, which fits in two bytes, so the second byte has to start at A0.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would spell U+D800, the first surrogate.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a character; one byte is consumed so
    // that the next may start afresh.
    return Utf8Step{kReplacement, 1, false};
  }

  // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC. On failure, i is
  // the number of bytes accepted so far, and the byte that did not fit is left for the next step:
  // E2 82 41 gives an invalid step of length 2, then 'A'.
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) return Utf8Step{kReplacement, i, false};
    const unsigned char byte = at(i);
    const bool ok = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
    if (!ok) return Utf8Step{kReplacement, i, false};
    value = (value << 6) | (byte & 0x3F);
  }
  return Utf8Step{value, need + 1, true};
}

Utf8Step decode_utf8_before(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos > text.size()) return Utf8Step{kReplacement, 0, false};
  // The length returned counts from start, not back from `pos`: after stray continuation bytes the
  // step can end before `pos`, as for 41 80 at 2, where it is 'A' with length 1.
  std::size_t start = pos - 1;
  while (start > 0 && !is_utf8_boundary(text, start)) --start;
  return decode_utf8_at(text, start);
}

std::size_t find_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = ascii_run_end(text, pos);
    // Decoding at the end reports an invalid step, so without this test a text ending in ASCII
    // would be called ill-formed.
    if (pos == text.size()) break;
    const Utf8Step step = decode_utf8_at(text, pos);
    if (!step.valid) return pos;
    pos += step.length;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) {
  return find_invalid_utf8(text) == std::string_view::npos;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replacing these first keeps the output well-formed, as the branches below would encode a
  // surrogate like any other value.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The lead byte takes the top bits and each later byte six more: U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += step.length;
  }
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_utf8_at(text, pos).length;
  return count;
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8_at(text, begin);
    if (!step.valid || !is_unicode_white_space(step.code_point)) break;
    begin += step.length;
  }
  // Only the end is looked at: every byte that is not a continuation byte starts a character
  // (a decoding step never spans one), so the last character starts at the nearest such byte.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // No character is longer than four bytes, so the walk back stops there, and it never enters
    // the white space already cut from the front.
    while (start > begin && end - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const Utf8Step step = decode_utf8_at(text, start);
    // The step must end exactly at `end`. In 20 80 the space is found at the first byte but covers
    // only one of the two, so the stray byte stops the trimming.
    if (!step.valid || start + step.length != end || !is_unicode_white_space(step.code_point)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

bool is_utf8_boundary(std::string_view text, std::size_t pos) {
  // Settles both ends before the index below: the size itself is a boundary, anything past it is
  // not.
  if (pos == 0 || pos >= text.size()) return pos <= text.size();
  return !is_continuation(static_cast<unsigned char>(text[pos]));
}

std::size_t utf8_floor_boundary(std::string_view text, std::size_t max_bytes) {
  std::size_t pos = max_bytes < text.size() ? max_bytes : text.size();
  while (pos > 0 && !is_utf8_boundary(text, pos)) --pos;
  return pos;
}

std::size_t utf8_ceil_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  while (pos < text.size() && !is_utf8_boundary(text, pos)) ++pos;
  return pos;
}

std::string_view utf8_prefix_at_most(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, utf8_floor_boundary(text, max_bytes));
}

std::string_view utf8_suffix_at_most(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Rounding up keeps the suffix within the limit, even if nothing remains: for a three-byte
  // character and a limit of 2, the result is empty.
  return text.substr(utf8_ceil_boundary(text, text.size() - max_bytes));
}

std::string_view utf8_first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    pos += decode_utf8_at(text, pos).length;
  }
  return text.substr(0, pos);
}

}  // namespace base
