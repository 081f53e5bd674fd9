// The typing messages every record reader shares, so that a refusal reads alike whichever
// record or dialect it came from, and a refusal's text with its line and column.
#include "base/record/record_messages.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/record/record_error.hpp"
#include "base/json/json_writer.hpp"

namespace base {

std::string RecordError::text() const {
  // An unknown position leaves the message bare, with no placeholder line or column.
  if (!pos) return message;
  return fmt::format("{} at line {}, column {}", message, pos->line, pos->column);
}

std::string describe_float(double number) {
  return format_shortest_double(number);
}

// Scalars are shown with their value, containers by kind alone, so a message never prints the
// contents of a sequence or map.
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    // Unsigned and signed integers are fetched through their own types: 18446744073709551615 read
    // as int64_t would print as -1.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", describe_float(value.get<double>()));
    case Json::value_t::string:
      return "string " + quote_debug_text(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::object:
    case Json::value_t::discarded:
      return "map";
  }
  // Every enumerator returns above; this covers a type value outside them, so that no path leaves
  // the function without a result.
  return "map";
}

// One name gives "`a`", two give "`a` or `b`", and three or more a comma list behind "one of ".
// The empty case is a whole clause, not a list, so callers that put "expected" in front handle it
// themselves.
std::string list_names(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Has no special cases for short lists: a single name still reads "one of a".
std::string list_names_plain(std::span<const std::string_view> names) {
  return fmt::format("one of {}", fmt::join(names, ", "));
}

std::string missing_field_message(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field_message(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names) {
  // Without this branch the text would run "expected there are no fields".
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, list_names(names));
}

std::string unknown_variant_message(std::string_view word,
                                    std::span<const std::string_view> names) {
  // Handled here because the empty text of list_names speaks of fields, not variants.
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, list_names(names));
}

// An integer 5 where "string" is expected gives "invalid type: integer `5`, expected string".
std::string invalid_type_message(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(found), expected);
}

std::string invalid_value_message(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(found), expected);
}

// The length is whatever the caller counted. read_sequence leaves out the elements before its
// offset, so three elements with an offset of 1 are reported as length 2.
std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace base
