#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/record/enum_reader.hpp"
#include "base/record/record_vocabulary.hpp"

namespace bridlewick {

// The driver's stored records (history lines, session files, the events and usage inside them)
// are typed by base's record tables like every other record; what sets them apart is that they
// are read tolerantly (unknown keys pass) and that a refusal is one text, since stored JSON keeps
// no positions.
template <typename T>
using ReadResult = std::expected<T, std::string>;

// Reads `value` by `spec` and hands on the message of a refusal.
template <class R>
ReadResult<R> read_stored_record(const base::Json& value, const base::RecordSpec<R>& spec) {
  auto record = base::read_record(base::ValueRef(value), spec);
  if (!record) return std::unexpected(std::move(record.error().message));
  return std::move(*record);
}

// A count held 128 bits wide; only values a JSON integer carries (up to 2^64-1) read back.
base::RecordResult<unsigned __int128> read_u128(const base::ValueRef& v);

// An enumeration value: its word as a string, or an object whose single key is the word and
// whose value is null. Null is none for an optional field. Returns the word's position.
ReadResult<std::optional<std::size_t>> deserialize_json_enum(
    const base::Json& value, std::span<const std::string_view> words, bool optional);

}  // namespace bridlewick
