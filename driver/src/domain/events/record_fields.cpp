/*
 * Reads single fields and whole records out of generic JSON, turning each refusal into an error
 * text. A record reader first calls gather_record_fields, which brings the object and array forms
 * to the same list of slots, and then passes each slot to the reader for its type. An empty slot
 * is a null pointer, which the required readers report as a missing field and the optional ones as
 * none. Nothing is shared between calls; the slots point into the caller's JSON value.
 */
#include "driver/domain/events/record_fields.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/json/json.hpp"
#include "driver/domain/names/json_type_error.hpp"

namespace bridlewick {
namespace {

// Joins the words with commas and a final "or": three words a, b, c give `a`, `b` or `c`, and two
// give `a` or `b`.
std::string one_of(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.append(i + 1 == words.size() ? " or " : ", ");
    out.append(fmt::format("`{}`", words[i]));
  }
  return out;
}

std::string unknown_variant_error(std::string_view word, std::span<const std::string_view> words) {
  return fmt::format("unknown variant `{}`, expected {}", word,
                     words.size() == 1 ? fmt::format("`{}`", words[0]) : "one of " + one_of(words));
}

}  // namespace

std::string missing_field_error(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

// The returned pointers refer to elements inside `value`, so it must outlive them and stay
// unchanged while they are in use.
ReadResult<std::vector<const base::Json*>> gather_record_fields(const base::Json& value,
                                                                const RecordShape& shape) {
  std::vector<const base::Json*> slots(shape.fields.size(), nullptr);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        // A key that matches no field falls through the inner loop and is dropped, which is how
        // callers can pass objects carrying extra keys.
        if (it.key() != shape.fields[i]) continue;
        // A filled slot means the name was already met; without this check the later value would
        // silently replace the earlier one.
        if (slots[i] != nullptr) {
          return std::unexpected(fmt::format("duplicate field `{}`", shape.fields[i]));
        }
        slots[i] = &it.value();
        break;
      }
    }
    return slots;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    // With 11 fields and a minimum of 10, an array of 9 is refused as "invalid length 9, expected
    // ... with 10 to 11 elements". Equal bounds give the shorter wording with a single count.
    if (n < shape.min_positional || n > shape.fields.size()) {
      const std::string expected =
          shape.min_positional == shape.fields.size()
              ? fmt::format("{} with {} elements", shape.name, shape.fields.size())
              : fmt::format("{} with {} to {} elements", shape.name, shape.min_positional,
                            shape.fields.size());
      return std::unexpected(fmt::format("invalid length {}, expected {}", n, expected));
    }
    // Slots past the end of a short array stay null, so its left-out trailing fields look the same
    // as absent keys.
    for (std::size_t i = 0; i < n; ++i) slots[i] = &value[i];
    return slots;
  }
  return std::unexpected(invalid_type_error(value, shape.name));
}

ReadResult<std::string> read_text(const base::Json* value, std::string_view field) {
  if (value == nullptr) return std::unexpected(missing_field_error(field));
  // A JSON null ends here too, as a type error and not as a missing field.
  if (!value->is_string()) return std::unexpected(invalid_type_error(*value, "a string"));
  return value->get<std::string>();
}

ReadResult<std::optional<std::string>> read_optional_text(const base::Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(invalid_type_error(*value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

ReadResult<std::uint64_t> read_u64(const base::Json* value, std::string_view field) {
  if (value == nullptr) return std::unexpected(missing_field_error(field));
  // The unsigned test has to come first, because is_number_integer also holds for unsigned values.
  // A number with a fraction part, even 5.0, matches neither and is a type error.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    // A signed integer in the generic value is a negative one.
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected an unsigned integer",
                                       value->get<std::int64_t>()));
  }
  return std::unexpected(invalid_type_error(*value, "an unsigned integer"));
}

ReadResult<std::optional<std::uint64_t>> read_optional_u64(const base::Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>{};
  // The null pointer was dealt with above, so the missing-field message, the sole user of the
  // name, cannot arise and the name can be blank.
  auto read = read_u64(value, "");
  if (!read) return std::unexpected(read.error());
  return std::optional<std::uint64_t>(*read);
}

ReadResult<std::optional<unsigned __int128>> read_optional_u128(const base::Json* value) {
  auto read = read_optional_u64(value);
  if (!read) return std::unexpected(read.error());
  // Two layers are unwrapped: the outer result says whether reading worked, the inner optional
  // whether there was a value.
  if (!*read) return std::optional<unsigned __int128>{};
  return std::optional<unsigned __int128>(static_cast<unsigned __int128>(**read));
}

ReadResult<std::optional<std::int32_t>> read_optional_i32(const base::Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::int32_t>{};
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // The range is checked at 64 bits before narrowing: 2147483647 is kept, while 2147483648 is
    // refused instead of wrapping to a negative number.
    if (v <= static_cast<std::uint64_t>(hi)) {
      return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", v));
  }
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v >= lo && v <= hi) return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", v));
  }
  return std::unexpected(invalid_type_error(*value, "i32"));
}

ReadResult<std::optional<double>> read_optional_f64(const base::Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<double>{};
  // Whole numbers are accepted as well, so a cost written as 2 reads as 2.0. Integers beyond 2^53
  // may be rounded.
  if (value->is_number_unsigned()) {
    return std::optional<double>(static_cast<double>(value->get<std::uint64_t>()));
  }
  if (value->is_number_integer()) {
    return std::optional<double>(static_cast<double>(value->get<std::int64_t>()));
  }
  if (value->is_number_float()) return std::optional<double>(value->get<double>());
  return std::unexpected(invalid_type_error(*value, "f64"));
}

ReadResult<std::optional<std::size_t>> deserialize_json_enum(
    const base::Json& value, std::span<const std::string_view> words, bool optional) {
  const auto match = [&](std::string_view word) -> ReadResult<std::optional<std::size_t>> {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) return std::optional<std::size_t>(i);
    }
    return std::unexpected(unknown_variant_error(word, words));
  };
  if (value.is_string()) return match(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Rules out the empty object before begin() is dereferenced below.
    if (value.size() != 1) {
      return std::unexpected(
          std::string("invalid type: map, expected a map with a single key naming the variant"));
    }
    // The key is matched before its value is looked at, so an unknown word is reported even when
    // the value is wrong too.
    auto word = match(value.begin().key());
    if (!word) return word;
    if (!value.begin().value().is_null()) {
      return std::unexpected(invalid_type_error(value.begin().value(), "unit variant"));
    }
    return word;
  }
  // Null gives none only when optional is true. With optional false a successful result therefore
  // always holds a position, and callers dereference it without a check.
  if (value.is_null() && optional) return std::optional<std::size_t>{};
  return std::unexpected(invalid_type_error(value, "a string or a map with a single key"));
}

ReadResult<std::optional<std::size_t>> read_enum_field(const base::Json* value,
                                                       std::span<const std::string_view> words,
                                                       bool optional, std::string_view field) {
  if (value == nullptr) {
    if (optional) return std::optional<std::size_t>{};
    return std::unexpected(missing_field_error(field));
  }
  return deserialize_json_enum(*value, words, optional);
}

}  // namespace bridlewick
