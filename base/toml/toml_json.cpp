// TOML values as JSON: the plain form, and the tagged form of the TOML conformance suites.
#include "base/toml/toml_json.hpp"

#include "base/json/json.hpp"
#include "base/toml/toml_render.hpp"

namespace base {
namespace {

// Turns a tree of TOML values into JSON in two ways, each a recursive walk that switches on the
// kind of the value. Both walks treat inline tables like other tables and arrays of tables like
// plain arrays, so that difference is lost in the output. They part at the leaves: the tagged walk
// wraps text in a type/value object, while the plain walk hands over strings, numbers and booleans
// as JSON values.
Json tagged(std::string_view type, std::string value) {
  Json out = Json::object();
  out["type"] = type;
  out["value"] = std::move(value);
  return out;
}

// The default stands for local_time. The caller passes just the four date-time kinds; any other
// kind would be labelled "time-local" too.
std::string_view datetime_type(TomlKind kind) {
  switch (kind) {
    case TomlKind::offset_datetime:
      return "datetime";
    case TomlKind::local_datetime:
      return "datetime-local";
    case TomlKind::local_date:
      return "date-local";
    default:
      return "time-local";
  }
}

}  // namespace

Json toml_to_tagged_json(const TomlValue& value) {
  switch (value.kind) {
    case TomlKind::string:
      return tagged("string", *value.as_string());
    case TomlKind::integer:
      return tagged("integer", value.as_integer()->to_string());
    case TomlKind::floating:
      return tagged("float", render_toml_value(value));
    case TomlKind::boolean:
      return tagged("bool", *value.as_boolean() ? "true" : "false");
    case TomlKind::offset_datetime:
    case TomlKind::local_datetime:
    case TomlKind::local_date:
    case TomlKind::local_time:
      return tagged(datetime_type(value.kind), format_toml_datetime(*value.as_datetime(), 3));
    case TomlKind::array:
    case TomlKind::array_of_tables: {
      Json out = Json::array();
      for (const TomlValue& item : *value.as_array()) out.push_back(toml_to_tagged_json(item));
      return out;
    }
    case TomlKind::inline_table:
    case TomlKind::table: {
      Json out = Json::object();
      for (const TomlEntry& entry : value.as_table()->entries) {
        out[entry.key] = toml_to_tagged_json(entry.value);
      }
      return out;
    }
  }
  // Every case above returns, so this is reached only by a kind that has no case.
  return nullptr;
}

Json toml_to_json(const TomlValue& value) {
  switch (value.kind) {
    case TomlKind::string:
      return *value.as_string();
    case TomlKind::integer: {
      const TomlInteger& number = *value.as_integer();
      // A value that fits a signed 64-bit integer goes out signed. Otherwise the bare magnitude is
      // used, as for 9223372036854775808 (2^63). The sign is dropped there, so this relies on
      // as_i64 covering every negative number.
      if (auto i = number.as_i64()) return *i;
      return number.magnitude;
    }
    case TomlKind::floating:
      return *value.as_float();
    case TomlKind::boolean:
      return *value.as_boolean();
    case TomlKind::offset_datetime:
    case TomlKind::local_datetime:
    case TomlKind::local_date:
    case TomlKind::local_time:
      return format_toml_datetime(*value.as_datetime());
    case TomlKind::array:
    case TomlKind::array_of_tables: {
      Json out = Json::array();
      for (const TomlValue& item : *value.as_array()) out.push_back(toml_to_json(item));
      return out;
    }
    case TomlKind::inline_table:
    case TomlKind::table: {
      Json out = Json::object();
      for (const TomlEntry& entry : value.as_table()->entries) {
        out[entry.key] = toml_to_json(entry.value);
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace base
