#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "base/toml/toml_error.hpp"
#include "base/toml/toml_value.hpp"

namespace base {

// One line-level statement of a document, in document order: what the editor works on.
struct TomlStatement {
  enum class Kind { key_value, table_header, array_header };
  static constexpr std::size_t kRootSection = static_cast<std::size_t>(-1);

  Kind kind = Kind::key_value;
  TomlKeyPath path;                    // the full key path of the key or header
  std::size_t section = kRootSection;  // index of the header statement it stands under
  std::size_t line_begin = 0;          // start of the line where the statement starts
  TomlSpan span;                       // key to end of value, or the header with its brackets
  TomlSpan value_span;                 // key_value statements only
  std::size_t line_end = 0;            // past the newline that ends it (comment included)
};

struct TomlDocument {
  TomlValue root;  // kind table, origin root, span the whole text
  std::vector<TomlStatement> statements;
};

// Reads a TOML 1.1 document. Refuses invalid UTF-8, malformed syntax, a key given twice and a
// table defined twice (by headers, dotted keys or inline tables), with the position of the fault.
std::expected<TomlDocument, TomlError> parse_toml(std::string_view text);

}  // namespace base
