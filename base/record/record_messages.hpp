#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/quote.hpp"  // quote_debug_text, the form of a string value in these messages

namespace base {

// A floating-point number as the JSON writer prints it, always with a decimal point or an
// exponent (2.5, 3.0); non-finite numbers as inf, -inf and NaN.
std::string describe_float(double number);

// What a value is, as the typing messages name it: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const Json& value);

// Accepted names in backticks: "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; no name at all
// reads "there are no fields" (only an unknown-field message can list nothing).
std::string list_names(std::span<const std::string_view> names);

// Accepted names without backticks joined by ", " behind "one of ": the wording of the readers
// that type a YAML text directly.
std::string list_names_plain(std::span<const std::string_view> names);

std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
// "unknown field `{}`, expected {}"; with no names at all "unknown field `{}`, there are no
// fields".
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> names);
std::string invalid_type_message(const Json& found, std::string_view expected);
std::string invalid_value_message(const Json& found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);

}  // namespace base
