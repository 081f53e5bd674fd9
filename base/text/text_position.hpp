#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// A place in a source text, both counted from 1; columns count characters, not bytes.
struct SourcePos {
  std::size_t line = 1;
  std::size_t column = 1;
  friend bool operator==(const SourcePos&, const SourcePos&) = default;
};

// The line and column of byte `offset` of `text` (an offset past the end is the end): a line
// feed starts a new line, and every byte that does not continue a UTF-8 sequence starts a
// character.
SourcePos source_pos_at(std::string_view text, std::size_t offset);

// The same for a reader that asks about many offsets of one text, mostly in increasing order:
// each answer counts on from the one before (an earlier offset counts afresh from the start).
class SourcePosCursor {
 public:
  explicit SourcePosCursor(std::string_view text) : text_(text) {}
  SourcePos at(std::size_t offset);

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  SourcePos pos_;
};

// "{message} at line {line} column {column}": the one way a reader of a text places an error.
std::string message_at(std::string_view message, SourcePos pos);

}  // namespace base
