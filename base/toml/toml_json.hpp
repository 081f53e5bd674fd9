#pragma once

#include "base/json/json_writer.hpp"
#include "base/toml/toml_value.hpp"

namespace base {

// Tables become objects (keys in document order) and arrays arrays; every other value becomes
// {"type": ..., "value": text} with the types "string", "integer", "float", "bool", "datetime",
// "datetime-local", "date-local" and "time-local", as TOML conformance data writes them.
Json toml_to_tagged_json(const TomlValue& value);

// Plain JSON: strings, numbers (integers above the signed 64-bit range stay unsigned), booleans,
// date-times as their RFC 3339 text, arrays and objects.
Json toml_to_json(const TomlValue& value);

}  // namespace base
