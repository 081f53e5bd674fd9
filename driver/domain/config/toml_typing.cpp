// Typing of single TOML values for configuration records, with the span and key path of each
// refusal; shares its message wording with base's record readers.
#include "driver/domain/config/toml_typing.hpp"

#include <fmt/format.h>

#include "base/record/record_messages.hpp"
#include "base/error/try.hpp"

namespace bridlewick {

// Turns single TOML values into C++ values, or into an error that says what was found and what was
// expected. Each reader checks the kind of value first and its content second, and stops at the
// first fault. The list and map readers pass each element to the string reader, so an error stands
// at the faulty element and not at the container. The error builders all go through toml_error_at,
// which takes the place from the value; where a key is at fault, the error is built by hand with
// the key's span.
std::string describe_toml_value(const base::TomlValue& value) {
  if (const auto* s = value.as_string()) return "string " + base::quote_debug_text(*s);
  if (const auto* i = value.as_integer()) return fmt::format("integer `{}`", i->to_string());
  if (const auto* f = value.as_float()) {
    return fmt::format("floating point `{}`", base::describe_float(*f));
  }
  if (const auto* b = value.as_boolean()) return fmt::format("boolean `{}`", *b);
  if (value.as_array() != nullptr) return "sequence";
  return "map";
}

ConfigReadError toml_error_at(const base::TomlValue& value, std::string message) {
  return ConfigReadError{std::move(message), value.span, value.path};
}

// For a value of the wrong kind: 5 where text is wanted gives "invalid type: integer `5`, expected
// a string".
ConfigReadError toml_type_error(const base::TomlValue& value, std::string_view expected) {
  return toml_error_at(
      value, fmt::format("invalid type: {}, expected {}", describe_toml_value(value), expected));
}

// For a value of the right kind but outside the accepted range, such as a negative integer where
// u64 is wanted.
ConfigReadError toml_value_error(const base::TomlValue& value, std::string_view expected) {
  return toml_error_at(
      value, fmt::format("invalid value: {}, expected {}", describe_toml_value(value), expected));
}

ConfigReadResult<std::string> read_toml_string(const base::TomlValue& value) {
  if (const auto* s = value.as_string()) return *s;
  return std::unexpected(toml_type_error(value, "a string"));
}

ConfigReadResult<bool> read_toml_bool(const base::TomlValue& value) {
  if (const auto* b = value.as_boolean()) return *b;
  return std::unexpected(toml_type_error(value, "a boolean"));
}

// A lone string is refused, not wrapped into a list of one; an empty array gives an empty list.
ConfigReadResult<StringList> read_toml_string_list(const base::TomlValue& value) {
  const auto* items = value.as_array();
  if (items == nullptr) return std::unexpected(toml_type_error(value, "a sequence"));
  StringList out;
  out.reserve(items->size());
  for (const base::TomlValue& item : *items) {
    auto text = BASE_TRY(read_toml_string(item));
    out.push_back(std::move(text));
  }
  return out;
}

// Values are not converted: an entry holding the number 80 is refused, and the text "80" must be
// written instead.
ConfigReadResult<StringMap> read_toml_string_map(const base::TomlValue& value) {
  const auto* table = value.as_table();
  if (table == nullptr) return std::unexpected(toml_type_error(value, "a map"));
  StringMap out;
  // The index walks the keys in byte order, so the first fault reported is the first key's.
  for (const auto& [key, position] : table->index) {
    auto text = BASE_TRY(read_toml_string(table->entries[position].value));
    out.emplace(key, std::move(text));
  }
  return out;
}

ConfigReadResult<std::uint64_t> read_toml_unsigned(const base::TomlValue& value, std::uint64_t max,
                                                   std::string_view expected) {
  const auto* integer = value.as_integer();
  if (integer == nullptr) return std::unexpected(toml_type_error(value, expected));
  auto magnitude = integer->as_u64();
  // A negative integer has no unsigned form and fails the first test; the second applies the
  // caller's narrower limit. With a limit of 4294967295, 4294967296 is an invalid value, while 5.0
  // already failed above as an invalid type.
  if (!magnitude || *magnitude > max) return std::unexpected(toml_value_error(value, expected));
  return *magnitude;
}

ConfigReadResult<std::size_t> read_toml_enum(const base::TomlValue& value,
                                             std::span<const std::string_view> names) {
  // The match is exact, including case, and the position found is the result, so callers depend on
  // the order of names.
  auto find = [&](std::string_view word) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == word) return i;
    }
    return std::nullopt;
  };
  if (const auto* word = value.as_string()) {
    if (auto index = find(*word)) return *index;
    return std::unexpected(toml_error_at(value, base::unknown_variant_message(*word, names)));
  }
  const auto* table = value.as_table();
  // From here on only the table form is left, a word as the single key with an empty table or
  // array under it.
  if (table == nullptr) return std::unexpected(toml_error_at(value, "wanted string or table"));
  if (table->empty()) {
    return std::unexpected(toml_error_at(value, "wanted exactly 1 element, found 0 elements"));
  }
  if (table->size() > 1) {
    return std::unexpected(toml_error_at(value, "wanted exactly 1 element, more than 1 element"));
  }
  // The two size checks above leave exactly one entry, which front() relies on.
  const base::TomlEntry& entry = table->entries.front();
  auto index = find(entry.key);
  if (!index) {
    // The unknown word is the key here, so the error points at the key and not at the value
    // beneath it.
    return std::unexpected(ConfigReadError{base::unknown_variant_message(entry.key, names),
                                           entry.key_span, entry.value.path});
  }
  const base::TomlValue& inner = entry.value;
  // The value under the word carries no data, so anything inside it is refused rather than
  // ignored. The word itself is checked first, so an unknown word with a filled table reports the
  // word.
  if (const auto* t = inner.as_table()) {
    if (!t->empty()) return std::unexpected(toml_error_at(inner, "expected empty table"));
    return *index;
  }
  if (const auto* a = inner.as_array()) {
    if (!a->empty()) return std::unexpected(toml_error_at(inner, "expected empty array"));
    return *index;
  }
  // What remains is neither table nor array, for instance a number or a string under the word.
  std::string_view type = base::toml_type_name(inner);
  return std::unexpected(toml_error_at(inner, fmt::format("expected table, found {}", type)));
}

}  // namespace bridlewick
