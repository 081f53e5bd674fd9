/*
 * Words the error for a JSON value of the wrong type, showing scalars with their value but arrays
 * and objects by kind alone, which keeps the message short.
 */
#include "driver/domain/names/json_type_error.hpp"

#include <fmt/format.h>

#include "base/json/json.hpp"

namespace bridlewick {

std::string describe_json_value(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case base::Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Kept apart from the signed case because a value above 2^63 - 1 does not fit std::int64_t.
    case base::Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case base::Json::value_t::number_float:
      return fmt::format("floating point `{}`", base::to_compact_json(value));
    case base::Json::value_t::string:
      // No backticks here, since the compact JSON text of a string already carries its quotes.
      return fmt::format("string {}", base::to_compact_json(value));
    case base::Json::value_t::array:
      return "sequence";
    case base::Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type_error(const base::Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

}  // namespace bridlewick
