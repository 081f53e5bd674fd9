#pragma once

#include <bitset>
#include <expected>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/domain/config/file_config.hpp"
#include "base/record/record_messages.hpp"
#include "base/toml/toml_value.hpp"
#include "base/error/try.hpp"

namespace bridlewick {

// TOML configuration records are typed here rather than by base's record tables (RecordSpec),
// because what they read is a different value: a base::TomlValue keeps the byte span and key
// path of every key and value (a refusal is rendered under the offending source line), holds
// integers over the whole u64 range and date-times as their own kind, and walks a table's keys
// in byte order. Laying TOML over the generic Json value would lose all four. The wording of
// the messages is base's (record_messages.hpp), so a refusal reads alike in every dialect.

// Why a TOML value could not become a configuration record: the message, and where the
// offending text stands (span and key path of the value or key that failed).
struct ConfigReadError {
  std::string message;
  std::optional<base::TomlSpan> span;
  base::TomlKeyPath path;
};

template <class T>
using ConfigReadResult = std::expected<T, ConfigReadError>;


// How a value is named in a typing message: `string "x"`, `integer 5`, `floating point 1.5`,
// `boolean true`, "sequence", or "map" for a table or a date-time.
std::string describe_toml_value(const base::TomlValue& value);

ConfigReadError toml_error_at(const base::TomlValue& value, std::string message);
ConfigReadError toml_type_error(const base::TomlValue& value, std::string_view expected);
ConfigReadError toml_value_error(const base::TomlValue& value, std::string_view expected);

ConfigReadResult<std::string> read_toml_string(const base::TomlValue& value);
ConfigReadResult<bool> read_toml_bool(const base::TomlValue& value);
ConfigReadResult<StringList> read_toml_string_list(const base::TomlValue& value);
ConfigReadResult<StringMap> read_toml_string_map(const base::TomlValue& value);
// An integer from 0 up to `max`; `expected` names the width ("u64", "u32", "usize").
ConfigReadResult<std::uint64_t> read_toml_unsigned(const base::TomlValue& value, std::uint64_t max,
                                                   std::string_view expected);

// An enumeration written as its word, or as a table whose single key is the word and holds an
// empty table or array. Returns the index of the word in `names`.
ConfigReadResult<std::size_t> read_toml_enum(const base::TomlValue& value,
                                             std::span<const std::string_view> names);

using ConfigStatus = ConfigReadResult<void>;

// Stores a read value in an optional field, or hands the reading error on.
template <class T, class R>
ConfigStatus assign(std::optional<T>& field, ConfigReadResult<R> read) {
  field = static_cast<T>(BASE_TRY(std::move(read)));
  return {};
}

// The same for a field that is never unset (an absent one is empty).
template <class T>
ConfigStatus assign_plain(T& field, ConfigReadResult<T> read) {
  field = BASE_TRY(std::move(read));
  return {};
}

inline constexpr std::size_t kMaxRecordKeys = 32;

// Reads a table strictly, key by key in byte order: a key outside `keys` is refused with the
// unknown-field message listing them all, a key met twice with the duplicate-field message;
// `set(index, value)` reads every other one. Returns which of the keys were present.
template <class Set>
ConfigReadResult<std::bitset<kMaxRecordKeys>> read_table_keys(
    const base::TomlTable& table, std::span<const std::string_view> keys, Set&& set) {
  std::bitset<kMaxRecordKeys> seen;
  for (const auto& [key, position] : table.index) {
    const base::TomlEntry& entry = table.entries[position];
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) index = i;
    }
    if (!index) {
      return std::unexpected(ConfigReadError{base::unknown_field_message(key, keys), entry.key_span,
                                             entry.value.path});
    }
    if (seen.test(*index)) {
      return std::unexpected(
          ConfigReadError{base::duplicate_field_message(key), entry.key_span, entry.value.path});
    }
    seen.set(*index);
    BASE_TRY_VOID(set(*index, entry.value));
  }
  return seen;
}

}  // namespace bridlewick
