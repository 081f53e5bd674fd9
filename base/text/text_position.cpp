// Where a byte offset falls in a text, as line and column, and the one wording of such a place in
// an error message.
#include "base/text/text_position.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace base {

SourcePos source_pos_at(std::string_view text, std::size_t offset) {
  return SourcePosCursor(text).at(offset);
}

SourcePos SourcePosCursor::at(std::size_t offset) {
  if (offset < offset_) {
    offset_ = 0;
    pos_ = SourcePos{};
  }
  const std::size_t end = std::min(offset, text_.size());
  for (; offset_ < end; ++offset_) {
    const auto byte = static_cast<unsigned char>(text_[offset_]);
    if (byte == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++pos_.column;
    }
  }
  return pos_;
}

std::string message_at(std::string_view message, SourcePos pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

}  // namespace base
