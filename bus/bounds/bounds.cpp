// Bounds on published text: tails, per-field limits and one-line summaries, cut on character
// boundaries.
#include "bus/bounds/bounds.hpp"

#include "base/json/json.hpp"
#include "bus/bounds/white_space.hpp"

namespace quillmere {

// Cuts text to a size limit without splitting a UTF-8 character and reports whether anything was
// dropped. The tail and head bounds count bytes, so they may return a few bytes less than the
// limit, while the summary counts characters. Field bounding applies the head bound to top-level
// strings of a JSON object.
BoundedText bound_tail(std::string_view text) {
  if (text.size() <= kBoundBytes) return {std::string(text), false};
  std::size_t start = text.size() - kBoundBytes;
  while (start < text.size() && is_continuation_byte(static_cast<unsigned char>(text[start]))) {
    ++start;
  }
  return {std::string(text.substr(start)), true};
}

BoundedText bound_head(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  // `text[end]` is the first byte dropped. With a limit of 4096 and a three-byte character at
  // 4094..4096, `end` steps back to 4094 and the whole character goes.
  std::size_t end = limit;
  while (end > 0 && is_continuation_byte(static_cast<unsigned char>(text[end]))) --end;
  return {std::string(text.substr(0, end)), true};
}

BoundedText summarize_line(std::string_view text) {
  BoundedText out;
  out.text.reserve(std::min(text.size(), kSummaryChars * 4));
  std::size_t chars = 0;
  bool pending_blank = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const std::size_t ws = white_space_length(text, pos); ws > 0) {
      // A blank is written only once another character follows, so leading and trailing white
      // space neither shows nor counts as truncation.
      pending_blank = !out.text.empty();
      pos += ws;
      continue;
    }
    // One character: a lead byte and its continuation bytes (a stray byte counts alone).
    std::size_t end = pos + 1;
    while (end < text.size() && is_continuation_byte(static_cast<unsigned char>(text[end]))) ++end;
    const std::size_t needed = pending_blank ? 2 : 1;
    if (chars + needed > kSummaryChars) {
      // The joined line goes on past 160 characters: keep what fits, blank included.
      if (pending_blank && chars < kSummaryChars) out.text.push_back(' ');
      out.truncated = true;
      return out;
    }
    if (pending_blank) {
      out.text.push_back(' ');
      pending_blank = false;
    }
    out.text.append(text.substr(pos, end - pos));
    chars += needed;
    pos = end;
  }
  return out;
}

base::Json bound_fields(base::Json object) {
  if (!object.is_object()) return object;
  bool cut = false;
  for (auto& [key, value] : object.items()) {
    if (!value.is_string()) continue;
    auto& text = value.get_ref<std::string&>();
    if (text.size() <= kBoundBytes) continue;
    text = bound_head(text).text;
    cut = true;
  }
  // Set after the loop, since adding a member while iterating could invalidate the iterators. It
  // overwrites an existing `truncated` member.
  if (cut) object["truncated"] = true;
  return object;
}

}  // namespace quillmere
