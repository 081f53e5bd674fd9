#include "event/compact_json.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace tessaloom {
namespace {

// Bytes that a string literal cannot take as they are: controls, the quotation mark, the reverse
// solidus, and every non-ASCII byte (checked as UTF-8 before it is copied).
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return table;
}();

bool needs_care(unsigned char c) {
  return kNeedsCare[c];
}

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_decimal(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t plain_from = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (!needs_care(c)) {
      ++pos;
      continue;
    }
    if (c >= 0x80) {
      // Valid UTF-8 is copied as it stands: keep it in the plain run.
      const auto step = base::decode_utf8_at(text, pos);
      if (step.valid) {
        pos += step.length;
        continue;
      }
    }
    out.append(text.substr(plain_from, pos - plain_from));
    if (c >= 0x80) {
      out.append("\xEF\xBF\xBD");
      pos += base::decode_utf8_at(text, pos).length;
    } else {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\r':
          out.append("\\r");
          break;
        default:
          out.append(fmt::format("\\u{:04x}", c));
          break;
      }
      ++pos;
    }
    plain_from = pos;
  }
  out.append(text.substr(plain_from));
  out.push_back('"');
}

void write_opt_str_entry(std::string& out, bool& first, std::string_view key,
                         const std::optional<std::string>& value) {
  if (!first) out.push_back(',');
  first = false;
  write_json_string(out, key);
  out.push_back(':');
  if (value) {
    write_json_string(out, *value);
  } else {
    out.append("null");
  }
}

void write_json_value(std::string& out, const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::string:
      write_json_string(out, value.get_ref<const std::string&>());
      return;
    case base::Json::value_t::number_unsigned:
      append_decimal(out, value.get<std::uint64_t>());
      return;
    case base::Json::value_t::number_integer:
      append_decimal(out, value.get<std::int64_t>());
      return;
    case base::Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case base::Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, it.key());
        out.push_back(':');
        write_json_value(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case base::Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write_json_value(out, element);
      }
      out.push_back(']');
      return;
    }
    default:
      // Floats (their shortest round-trip form), null, and anything unusual.
      out.append(base::to_compact_json(value));
      return;
  }
}

}  // namespace tessaloom
