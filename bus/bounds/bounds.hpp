#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/json_writer.hpp"

namespace quillmere {

// Longest text kept by the tail bound and by the field bound, in bytes.
inline constexpr std::size_t kBoundBytes = 4096;
// Longest one-line summary, in characters.
inline constexpr std::size_t kSummaryChars = 160;

// A text after a bound, and whether the bound cut anything off.
struct BoundedText {
  std::string text;
  bool truncated = false;

  bool operator==(const BoundedText&) const = default;
};

// The last 4096 bytes of `text`, the start moved forward to a character boundary.
BoundedText bound_tail(std::string_view text);

// The words of `text` joined by single blanks, at most 160 characters.
BoundedText summarize_line(std::string_view text);

// The first `limit` bytes of `text`, the end moved back to a character boundary.
BoundedText bound_head(std::string_view text, std::size_t limit = kBoundBytes);

// Cuts every top-level string of an object longer than 4096 bytes to its head and marks the
// object with `truncated: true`. Anything that is not an object comes back unchanged.
base::Json bound_fields(base::Json object);

}  // namespace quillmere
