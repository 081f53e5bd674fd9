// Errors of the TOML reader, placed at their line and column and rendered with the source line
// and a caret.
#include "base/toml/toml_error.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/ascii.hpp"
#include "base/text/text_position.hpp"

namespace base {

TomlError toml_error_at(std::string_view text, std::size_t offset, std::string message,
                        TomlKeyPath path) {
  offset = std::min(offset, text.size());
  const SourcePos pos = source_pos_at(text, offset);
  return TomlError{std::move(message), offset, pos.line, pos.column, std::move(path)};
}

std::string render_toml_error(const TomlError& error, std::string_view text) {
  std::string out = fmt::format("line {}, column {}: {}", error.line, error.column, error.message);
  if (!error.path.empty()) out += fmt::format(" (at `{}`)", format_toml_key_path(error.path));
  std::size_t offset = std::min(error.offset, text.size());
  std::size_t begin = offset;
  while (begin > 0 && text[begin - 1] != '\n') --begin;
  std::size_t end = text.find('\n', offset);
  if (end == std::string_view::npos) end = text.size();
  // Control characters would garble a terminal; tabs stay so that the caret lines up.
  std::string source;
  std::string padding;
  for (std::size_t i = begin; i < end; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    source += is_ascii_control(c) && c != '\t' ? ' ' : text[i];
    if (i < offset && (c & 0xC0) != 0x80) padding += c == '\t' ? '\t' : ' ';
  }
  std::string number = std::to_string(error.line);
  std::string gutter(number.size(), ' ');
  out += fmt::format("\n  {} | {}\n  {} | {}^", number, source, gutter, padding);
  return out;
}

}  // namespace base
