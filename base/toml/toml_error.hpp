#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/toml/toml_value.hpp"

namespace base {

// A refusal of a TOML text, or of a value read from one: the message, where it happened (byte
// offset, 1-based line and column, the column counted in characters) and the keys leading to
// the offending value when they are known.
struct TomlError {
  std::string message;
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 1;
  TomlKeyPath path;
};

// An error at a byte offset of `text`, its line and column computed from the text.
TomlError toml_error_at(std::string_view text, std::size_t offset, std::string message,
                        TomlKeyPath path = {});

// The error with the source line it points at:
//   line 3, column 7: duplicate key `name` (at `server.name`)
//     3 | name = "b"
//       |       ^
std::string render_toml_error(const TomlError& error, std::string_view text);

// The error's own words, without its place: the message and, when they are known, the keys
// leading to the value ("duplicate key `name` (at `server.name`)").
std::string toml_error_message(const TomlError& error);

// The lines that follow an error's first in its rendering: the source line it points at and a
// caret under its column, each line led by a line feed. Of a line longer than 120 characters, the
// 120 around the caret, with "…" where it is cut.
std::string toml_error_excerpt(const TomlError& error, std::string_view text);

}  // namespace base
