// Where a byte offset falls in a text, as line and column, and the one wording of such a place in
// an error message.
#include "base/text/text_position.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace base {

SourcePos source_pos_at(std::string_view text, std::size_t offset) {
  SourcePos pos;
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++pos.line;
      pos.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++pos.column;
    }
  }
  return pos;
}

std::string message_at(std::string_view message, SourcePos pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

}  // namespace base
