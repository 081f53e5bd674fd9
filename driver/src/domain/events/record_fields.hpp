#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_writer.hpp"

namespace bridlewick {

// Tolerant reading of the driver's stored records from a generic JSON value. A record is an
// object (unknown keys ignored) or a positional array of its fields in declaration order; a
// refusal is one reading error text.
template <typename T>
using ReadResult = std::expected<T, std::string>;

// The fields of one record: its name for messages ("struct ActionEvent"), its field names in
// declaration order, and how many values its positional form needs at least (trailing fields
// with a default may be left out there).
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  std::size_t min_positional;
};

// One entry per field: the value given for it, or null when the record does not give it.
ReadResult<std::vector<const base::Json*>> gather_record_fields(const base::Json& value,
                                                                const RecordShape& shape);

std::string missing_field_error(std::string_view field);

// Field readers. `value` is null when the key was absent; an optional field reads an absent
// key and a JSON null alike as none, a required one refuses both.
ReadResult<std::string> read_text(const base::Json* value, std::string_view field);
ReadResult<std::optional<std::string>> read_optional_text(const base::Json* value);
ReadResult<std::uint64_t> read_u64(const base::Json* value, std::string_view field);
ReadResult<std::optional<std::uint64_t>> read_optional_u64(const base::Json* value);
// Held 128 bits wide, but only values a JSON integer can carry (up to 2^64-1) read back.
ReadResult<std::optional<unsigned __int128>> read_optional_u128(const base::Json* value);
ReadResult<std::optional<std::int32_t>> read_optional_i32(const base::Json* value);
ReadResult<std::optional<double>> read_optional_f64(const base::Json* value);

// An enumeration value: its word as a string, or an object whose single key is the word and
// whose value is null. Null is none for an optional field. Returns the word's position.
ReadResult<std::optional<std::size_t>> deserialize_json_enum(
    const base::Json& value, std::span<const std::string_view> words, bool optional);

// The same for a field that may be absent (null pointer) when optional.
ReadResult<std::optional<std::size_t>> read_enum_field(const base::Json* value,
                                                       std::span<const std::string_view> words,
                                                       bool optional, std::string_view field);

// Reads one field into its target, or returns the field's reading error from the enclosing
// record reader.
#define BRIDLEWICK_READ_INTO(target, expr)                           \
  do {                                                               \
    auto read_result_ = (expr);                                      \
    if (!read_result_) return std::unexpected(read_result_.error()); \
    (target) = std::move(*read_result_);                             \
  } while (false)

}  // namespace bridlewick
