#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/toml/toml_datetime.hpp"

namespace base {

// The keys that lead from the document's root to a value. Elements of an array carry the path
// of their array.
using TomlKeyPath = std::vector<std::string>;

// Byte range [begin, end) of the document text.
struct TomlSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const TomlSpan&) const = default;
};

enum class TomlKind {
  string,
  integer,
  floating,
  boolean,
  offset_datetime,
  local_datetime,
  local_date,
  local_time,
  array,         // written as [ ... ]
  inline_table,  // written as { ... }, or a table made by a dotted key inside one
  table,         // the root, a [header] table, a table made by dotted keys or by a header's prefix
  array_of_tables,  // made by [[header]] sections
};

// How a table came to be; decides what may still be added to it.
enum class TomlTableOrigin {
  root,
  header,    // [a.b] or one [[a.b]] element
  dotted,    // a.b.c = 1 made a and a.b
  implicit,  // [a.b] made a without defining it
  inline_,   // written as { ... }
};

// A TOML integer over the whole range that TOML text can hold in this reader: -2^63 to 2^64-1.
struct TomlInteger {
  std::uint64_t magnitude = 0;
  bool negative = false;  // never true for a zero magnitude

  static TomlInteger of(std::int64_t value);
  static TomlInteger of_unsigned(std::uint64_t value) { return TomlInteger{value, false}; }
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::string to_string() const;
  bool operator==(const TomlInteger&) const = default;
};

struct TomlValue;
struct TomlEntry;

// One `key = value` member as written inside an inline table, keys relative to that table.
struct TomlInlineMember {
  std::vector<std::string> keys;
  TomlSpan span;  // from the first key to the end of the value
};

struct TomlTable {
  std::vector<TomlEntry> entries;  // in document order
  std::map<std::string, std::size_t, std::less<>> index;
  TomlTableOrigin origin = TomlTableOrigin::root;
  std::vector<TomlInlineMember> members;  // for an inline table written as { ... }

  const TomlValue* find(std::string_view key) const;
  TomlValue* find(std::string_view key);
  std::size_t size() const;
  bool empty() const;
};

using TomlArray = std::vector<TomlValue>;

struct TomlValue {
  TomlKind kind = TomlKind::table;
  std::variant<std::string, TomlInteger, double, bool, TomlDatetime, TomlArray, TomlTable> data;
  TomlSpan span;
  TomlKeyPath path;

  bool is_string() const { return kind == TomlKind::string; }
  bool is_boolean() const { return kind == TomlKind::boolean; }
  bool is_datetime() const;
  bool is_array() const { return kind == TomlKind::array || kind == TomlKind::array_of_tables; }
  bool is_table() const { return kind == TomlKind::table || kind == TomlKind::inline_table; }
  // A table that is not written as { ... }: the root, a header table or one made by dotted keys
  // or a header's prefix.
  bool is_standard_table() const { return kind == TomlKind::table; }

  // Typed access; each returns null when the value has another kind.
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const TomlInteger* as_integer() const { return std::get_if<TomlInteger>(&data); }
  const double* as_float() const { return std::get_if<double>(&data); }
  const bool* as_boolean() const { return std::get_if<bool>(&data); }
  const TomlDatetime* as_datetime() const { return std::get_if<TomlDatetime>(&data); }
  const TomlArray* as_array() const { return std::get_if<TomlArray>(&data); }
  const TomlTable* as_table() const { return std::get_if<TomlTable>(&data); }
  TomlTable* as_table() { return std::get_if<TomlTable>(&data); }

  // Member of a table by key; null for a missing key or a value that is no table.
  const TomlValue* find(std::string_view key) const;
  // Descends through tables only; null when a step is missing or no table.
  const TomlValue* find_path(const TomlKeyPath& keys) const;
};

struct TomlEntry {
  std::string key;
  std::string key_text;  // the key as written where it was first made, quotes included
  TomlSpan key_span;
  TomlValue value;
};

inline std::size_t TomlTable::size() const {
  return entries.size();
}
inline bool TomlTable::empty() const {
  return entries.empty();
}

// Builders for values that are set through the editor; spans and paths stay empty.
TomlValue make_toml_string(std::string text);
TomlValue make_toml_integer(TomlInteger value);
TomlValue make_toml_float(double value);
TomlValue make_toml_boolean(bool value);
TomlValue make_toml_datetime(const TomlDatetime& value);
TomlValue make_toml_array(TomlArray items);

// The type word used in messages: "string", "integer", "float", "boolean", "datetime" (for every
// date-time kind), "array", "table".
std::string_view toml_type_name(const TomlValue& value);
// The kind of a value with its article, as messages name a value in the way of a key: "an
// integer", "a string", "an array of tables", "an inline table".
std::string toml_type_with_article(const TomlValue& value);

// The keys joined with ".", each bare when it can be, else quoted: a.b."c d".
std::string format_toml_key_path(const TomlKeyPath& keys);

}  // namespace base
