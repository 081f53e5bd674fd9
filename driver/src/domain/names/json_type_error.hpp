#pragma once

#include <string>
#include <string_view>

#include "base/json/json_writer.hpp"

namespace bridlewick {

// How a JSON value is named in a reading error: `string "x"`, `integer 42`, `null`, ...
std::string describe_json_value(const base::Json& value);

// The reading error of a value of the wrong JSON type:
// "invalid type: integer `42`, expected a string".
std::string invalid_type_error(const base::Json& value, std::string_view expected);

}  // namespace bridlewick
