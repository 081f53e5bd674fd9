#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace base {

// The one generic value type of the system: objects keep their insertion order.
using Json = nlohmann::ordered_json;

// Compact form: no blanks at all. Never throws: invalid UTF-8 in strings becomes U+FFFD,
// non-finite floats become null, floats keep their shortest round-trip form with ".0".
std::string to_compact_json(const Json& value);

// Pretty form: two spaces a level and ": " between key and value.
std::string to_pretty_json(const Json& value);

}  // namespace base
