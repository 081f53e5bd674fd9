// TOML keys and values written back as TOML text (bare or quoted keys, escaped strings).
#include "base/toml/toml_render.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"

namespace base {

// Turns keys and values of the TOML tree into TOML text. Rendering a value switches on its kind
// and calls itself for array items and table members, so a whole tree comes out as one nested
// expression. Member keys get the same bare-or-quoted choice as keys rendered alone, and an empty
// key is quoted because a bare key needs at least one character.
std::string render_toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    bool ok = is_ascii_alnum(c) || c == '_' || c == '-';
    if (!ok) bare = false;
  }
  return bare ? std::string(key) : render_toml_string(key);
}

std::string render_toml_string(std::string_view text) {
  std::string out;
  append_quoted(out, text, QuoteStyle::toml);
  return out;
}

namespace {

std::string render_float(double value) {
  // NaN and infinity leave before the fraction check below, which would otherwise turn inf into
  // inf.0. For finite values to_chars gives the shortest digits that read back as the same double:
  // 1.0 comes out as 1 and gains .0, while 1e+22 already shows an exponent.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // A float must show a fraction or an exponent to stay a float when read back.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// The kind and the alternative held in data must agree, because the pointers from the typed
// accessors are dereferenced without a null check.
std::string render_toml_value(const TomlValue& value) {
  switch (value.kind) {
    case TomlKind::string:
      return render_toml_string(*value.as_string());
    case TomlKind::integer:
      return value.as_integer()->to_string();
    case TomlKind::floating:
      return render_float(*value.as_float());
    case TomlKind::boolean:
      return *value.as_boolean() ? "true" : "false";
    case TomlKind::offset_datetime:
    case TomlKind::local_datetime:
    case TomlKind::local_date:
    case TomlKind::local_time:
      return format_toml_datetime(*value.as_datetime());
    case TomlKind::array:
    case TomlKind::array_of_tables: {
      std::string out = "[";
      const TomlArray& items = *value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += render_toml_value(items[i]);
      }
      return out + "]";
    }
    case TomlKind::inline_table:
    case TomlKind::table: {
      const TomlTable& table = *value.as_table();
      if (table.empty()) return "{}";
      std::string out = "{ ";
      for (std::size_t i = 0; i < table.entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += render_toml_key(table.entries[i].key);
        out += " = ";
        out += render_toml_value(table.entries[i].value);
      }
      return out + " }";
    }
  }
  return {};
}

}  // namespace base
