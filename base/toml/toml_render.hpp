#pragma once

#include <string>
#include <string_view>

#include "base/toml/toml_value.hpp"

namespace base {

// A key bare when it is made of ASCII letters, digits, "_" and "-" only, else a basic string.
std::string render_toml_key(std::string_view key);

// A basic string in double quotes; control characters, the quote and the backslash escaped.
std::string render_toml_string(std::string_view text);

// The default written form of a value: arrays as [a, b], tables as inline { k = v }.
std::string render_toml_value(const TomlValue& value);

}  // namespace base
