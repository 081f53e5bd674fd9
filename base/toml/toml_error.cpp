// Errors of the TOML reader, placed at their line and column and rendered with the source line
// and a caret.
#include "base/toml/toml_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/text_position.hpp"

namespace base {
namespace {

// The most characters of a source line an excerpt shows.
constexpr std::size_t kExcerptWidth = 120;

}  // namespace

TomlError toml_error_at(std::string_view text, std::size_t offset, std::string message,
                        TomlKeyPath path) {
  offset = std::min(offset, text.size());
  const SourcePos pos = source_pos_at(text, offset);
  return TomlError{std::move(message), offset, pos.line, pos.column, std::move(path)};
}

std::string render_toml_error(const TomlError& error, std::string_view text) {
  return fmt::format("line {}, column {}: {}{}", error.line, error.column,
                     toml_error_message(error), toml_error_excerpt(error, text));
}

std::string toml_error_message(const TomlError& error) {
  if (error.path.empty()) return error.message;
  return fmt::format("{} (at `{}`)", error.message, format_toml_key_path(error.path));
}

std::string toml_error_excerpt(const TomlError& error, std::string_view text) {
  const std::size_t offset = std::min(error.offset, text.size());
  std::size_t begin = offset;
  while (begin > 0 && text[begin - 1] != '\n') --begin;
  std::size_t end = text.find('\n', offset);
  if (end == std::string_view::npos) end = text.size();
  // The characters of the line, by where each begins; the caret stands under the one at `offset`.
  std::vector<std::size_t> starts;
  std::size_t caret = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (i < offset) ++caret;
    starts.push_back(i);
  }
  // A long line is shown as a window around the caret, so that a fault in a document of one
  // long line is a message of a few lines.
  std::size_t first = 0;
  std::size_t last = starts.size();
  if (last > kExcerptWidth) {
    first =
        caret > kExcerptWidth / 2 ? std::min(caret - kExcerptWidth / 2, last - kExcerptWidth) : 0;
    last = first + kExcerptWidth;
  }
  const std::size_t from = first < starts.size() ? starts[first] : end;
  const std::size_t to = last < starts.size() ? starts[last] : end;
  // Control characters would garble a terminal; tabs stay so that the caret lines up.
  std::string source = first > 0 ? "\u2026" : "";
  std::string padding = first > 0 ? " " : "";
  for (std::size_t i = from; i < to; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    source += is_ascii_control(c) && c != '\t' ? ' ' : text[i];
    if (i < offset && (c & 0xC0) != 0x80) padding += c == '\t' ? '\t' : ' ';
  }
  if (to < end) source += "\u2026";
  std::string number = std::to_string(error.line);
  std::string gutter(number.size(), ' ');
  return fmt::format("\n  {} | {}\n  {} | {}^", number, source, gutter, padding);
}

}  // namespace base
