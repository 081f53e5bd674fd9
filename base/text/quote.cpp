// Quoting texts for messages and JSON: the debug form of a string value and the escape table
// shared by every writer.
#include "base/text/quote.hpp"

#include <array>
#include <cstdint>

#include "base/text/ascii.hpp"
#include "base/text/byte_runs.hpp"
#include "base/text/utf8.hpp"

namespace base {
namespace {

enum Action : std::uint8_t {
  kCopy,    // the byte as it is
  kEscape,  // the escape text of the byte
  kUtf8,    // well-formed UTF-8 as it is, an ill-formed subpart as U+FFFD
};

// What a style does with each byte, looked up once per byte.
struct EscapeTable {
  std::array<Action, 256> action{};
  std::array<std::array<char, 8>, 128> text{};
  std::array<std::uint8_t, 128> length{};

  constexpr void set(unsigned char byte, std::string_view escape) {
    action[byte] = kEscape;
    for (std::size_t i = 0; i < escape.size(); ++i) text[byte][i] = escape[i];
    length[byte] = static_cast<std::uint8_t>(escape.size());
  }
};

constexpr char hex_digit(unsigned value, bool upper) {
  return static_cast<char>(value < 10 ? '0' + value : (upper ? 'A' : 'a') + value - 10);
}

// \u{1f}, \u{7f}, \u{1}, \u{202e}: the one visible form of a control character, in quoted
// texts and wherever a control character must be shown rather than obeyed.
struct BracedHex {
  char text[12] = {'\\', 'u', '{'};
  std::size_t length = 3;

  constexpr explicit BracedHex(char32_t code_point) {
    int shift = 20;
    while (shift > 0 && (code_point >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) text[length++] = hex_digit((code_point >> shift) & 0x0F, false);
    text[length++] = '}';
  }
  constexpr std::string_view view() const { return std::string_view(text, length); }
};

constexpr void set_braced_hex(EscapeTable& table, unsigned char byte) {
  table.set(byte, BracedHex(byte).view());
}

// \u001f (JSON) or \u001F (TOML)
constexpr void set_four_hex(EscapeTable& table, unsigned char byte, bool upper) {
  const char escape[6] = {
      '\\', 'u', '0', '0', hex_digit(byte >> 4, upper), hex_digit(byte & 0x0F, upper)};
  table.set(byte, std::string_view(escape, 6));
}

constexpr EscapeTable make_table(QuoteStyle style) {
  EscapeTable table{};
  for (unsigned c = 0; c < 0x80; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    const bool control = c < 0x20 || c == 0x7F;
    if (style == QuoteStyle::debug && control) set_braced_hex(table, byte);
    if (style == QuoteStyle::json && c < 0x20) set_four_hex(table, byte, false);
    if (style == QuoteStyle::toml && control) set_four_hex(table, byte, true);
  }
  if (style == QuoteStyle::json) {
    for (unsigned c = 0x80; c < 0x100; ++c) table.action[c] = kUtf8;
  }
  table.set('"', "\\\"");
  table.set('\\', "\\\\");
  table.set('\t', "\\t");
  table.set('\r', "\\r");
  table.set('\n', "\\n");
  if (style == QuoteStyle::message || style == QuoteStyle::debug) {
    table.set('\0', "\\0");
  } else {
    table.set('\b', "\\b");
    table.set('\f', "\\f");
  }
  return table;
}

constexpr EscapeTable kMessageTable = make_table(QuoteStyle::message);
constexpr EscapeTable kDebugTable = make_table(QuoteStyle::debug);
constexpr EscapeTable kJsonTable = make_table(QuoteStyle::json);
constexpr EscapeTable kTomlTable = make_table(QuoteStyle::toml);

const EscapeTable& table_for(QuoteStyle style) {
  switch (style) {
    case QuoteStyle::debug:
      return kDebugTable;
    case QuoteStyle::json:
      return kJsonTable;
    case QuoteStyle::toml:
      return kTomlTable;
    case QuoteStyle::message:
      break;
  }
  return kMessageTable;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, QuoteStyle style) {
  const EscapeTable& table = table_for(style);
  // JSON texts are the long ones (events, captured output): their plain runs are skipped a word
  // at a time before the table is asked.
  const bool skip_runs = style == QuoteStyle::json;
  out.push_back('"');
  std::size_t plain_from = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (skip_runs) {
      pos = json_plain_run_end(text, pos);
      if (pos == text.size()) break;
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    const Action action = table.action[byte];
    if (action == kCopy) {
      ++pos;
      continue;
    }
    if (action == kUtf8) {
      const Utf8Step step = decode_utf8_at(text, pos);
      if (step.valid) {
        pos += step.length;
        continue;
      }
      out.append(text.data() + plain_from, pos - plain_from);
      out.append("\xEF\xBF\xBD");
      pos += step.length;
    } else {
      out.append(text.data() + plain_from, pos - plain_from);
      out.append(table.text[byte].data(), table.length[byte]);
      ++pos;
    }
    plain_from = pos;
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out.push_back('"');
}

void append_visible_controls(std::string& out, std::string_view text, VisibleLines lines) {
  const bool keep_breaks = lines == VisibleLines::kept;
  std::size_t plain_from = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if ((byte >= 0x20 && byte < 0x7F) || (keep_breaks && (byte == '\n' || byte == '\t'))) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_at(text, pos);
    if (step.valid && !is_control_code_point(step.code_point) &&
        !is_bidi_control(step.code_point)) {
      pos += step.length;
      continue;
    }
    out.append(text.data() + plain_from, pos - plain_from);
    // A lone byte of 0x80 to 0x9F is a control to a terminal that reads single bytes, so what
    // is not UTF-8 never passes as it stands.
    if (step.valid) {
      out.append(BracedHex(step.code_point).view());
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += step.length;
    plain_from = pos;
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
}

std::string visible_controls(std::string_view text, VisibleLines lines) {
  std::string out;
  out.reserve(text.size());
  append_visible_controls(out, text, lines);
  return out;
}

std::string json_for_terminal(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  std::size_t plain_from = 0;
  std::size_t pos = 0;
  while (pos < json_text.size()) {
    const auto byte = static_cast<unsigned char>(json_text[pos]);
    if (byte < 0x7F) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_at(json_text, pos);
    if (!step.valid ||
        (!is_control_code_point(step.code_point) && !is_bidi_control(step.code_point))) {
      pos += step.length;
      continue;
    }
    out.append(json_text.data() + plain_from, pos - plain_from);
    const unsigned code = step.code_point;
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex_digit((code >> shift) & 0x0F, false);
    pos += step.length;
    plain_from = pos;
  }
  out.append(json_text.data() + plain_from, json_text.size() - plain_from);
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, QuoteStyle::message);
  return out;
}

std::string quote_debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, QuoteStyle::debug);
  return out;
}

}  // namespace base
