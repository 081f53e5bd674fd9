// The TOML value tree: tables with their keys in document order, and how each table was made.
#include "base/toml/toml_value.hpp"

#include "base/toml/toml_render.hpp"

namespace base {

// Implements the integer conversions, lookups, builders and message texts of the value tree. An
// integer is kept as a sign and a magnitude, so signed and unsigned 64-bit values share one type
// and are range-checked only when read out. Lookups go through a table's index to a position in
// its entries, and a path lookup repeats that step for each key.
TomlInteger TomlInteger::of(std::int64_t value) {
  if (value >= 0) return TomlInteger{static_cast<std::uint64_t>(value), false};
  // Negate in unsigned arithmetic so that the minimum has a magnitude too.
  return TomlInteger{~static_cast<std::uint64_t>(value) + 1, true};
}

std::optional<std::int64_t> TomlInteger::as_i64() const {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative side reaches one further than the positive one. Magnitude 2^63 is INT64_MIN and
  // gets its own return, since negating it as an int64 would overflow; 2^63 + 1 has no int64 form.
  if (magnitude > kMax + 1) return std::nullopt;
  if (magnitude == kMax + 1) return INT64_MIN;
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> TomlInteger::as_u64() const {
  if (negative) return std::nullopt;
  return magnitude;
}

std::string TomlInteger::to_string() const {
  return (negative ? "-" : "") + std::to_string(magnitude);
}

// The index holds positions in entries, so the two must change together. The returned pointer
// points into that vector and goes stale once entries reallocates.
const TomlValue* TomlTable::find(std::string_view key) const {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &entries[it->second].value;
}

TomlValue* TomlTable::find(std::string_view key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &entries[it->second].value;
}

bool TomlValue::is_datetime() const {
  return kind == TomlKind::offset_datetime || kind == TomlKind::local_datetime ||
         kind == TomlKind::local_date || kind == TomlKind::local_time;
}

const TomlValue* TomlValue::find(std::string_view key) const {
  const TomlTable* table = as_table();
  return table ? table->find(key) : nullptr;
}

// An empty path yields this value itself. Stepping into a string or an array ends in null, because
// find gives null for a value without a table.
const TomlValue* TomlValue::find_path(const TomlKeyPath& keys) const {
  const TomlValue* node = this;
  for (const std::string& key : keys) {
    node = node->find(key);
    if (!node) return nullptr;
  }
  return node;
}

// A fresh TomlValue has kind table while its variant holds an empty string, so a builder must set
// both fields for the kind tests and the accessors to agree.
TomlValue make_toml_string(std::string text) {
  TomlValue v;
  v.kind = TomlKind::string;
  v.data = std::move(text);
  return v;
}

TomlValue make_toml_integer(TomlInteger value) {
  TomlValue v;
  v.kind = TomlKind::integer;
  v.data = value;
  return v;
}

TomlValue make_toml_float(double value) {
  TomlValue v;
  v.kind = TomlKind::floating;
  v.data = value;
  return v;
}

TomlValue make_toml_boolean(bool value) {
  TomlValue v;
  v.kind = TomlKind::boolean;
  v.data = value;
  return v;
}

TomlValue make_toml_datetime(const TomlDatetime& value) {
  TomlValue v;
  // The offset counts only when date and time are both present; otherwise the presence of a date
  // alone picks the kind.
  if (value.date && value.time) {
    v.kind = value.offset_minutes ? TomlKind::offset_datetime : TomlKind::local_datetime;
  } else {
    v.kind = value.date ? TomlKind::local_date : TomlKind::local_time;
  }
  v.data = value;
  return v;
}

TomlValue make_toml_array(TomlArray items) {
  TomlValue v;
  v.kind = TomlKind::array;
  v.data = std::move(items);
  return v;
}

std::string_view toml_type_name(const TomlValue& value) {
  switch (value.kind) {
    case TomlKind::string:
      return "string";
    case TomlKind::integer:
      return "integer";
    case TomlKind::floating:
      return "float";
    case TomlKind::boolean:
      return "boolean";
    case TomlKind::offset_datetime:
    case TomlKind::local_datetime:
    case TomlKind::local_date:
    case TomlKind::local_time:
      return "datetime";
    case TomlKind::array:
    case TomlKind::array_of_tables:
      return "array";
    case TomlKind::inline_table:
    case TomlKind::table:
      return "table";
  }
  return "value";
}

std::string toml_type_with_article(const TomlValue& value) {
  switch (value.kind) {
    case TomlKind::integer:
      return "an integer";
    case TomlKind::array:
      return "an array";
    case TomlKind::array_of_tables:
      return "an array of tables";
    case TomlKind::inline_table:
      return "an inline table";
    default:
      return "a " + std::string(toml_type_name(value));
  }
}

std::string format_toml_key_path(const TomlKeyPath& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += '.';
    // A key that holds a dot is quoted, so the two keys a.b and c give "a.b".c and cannot be
    // mistaken for three keys.
    out += render_toml_key(keys[i]);
  }
  return out;
}

}  // namespace base
