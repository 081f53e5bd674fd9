#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/config/config_read_error.hpp"
#include "domain/config/file_config.hpp"
#include "toml/toml_value.hpp"

namespace bridlewick {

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

}  // namespace bridlewick
