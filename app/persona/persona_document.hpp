#pragma once

#include <string>
#include <string_view>

#include "base/json/json_fwd.hpp"

namespace tessaloom::persona_detail {

// The kind of a value as persona messages name it: "a boolean", "a number", "a string",
// "a list", "a mapping" (and "null").
std::string_view kind_name(const base::Json& value);

// The `agent` refusal, shared by persona and base documents that still carry the old key.
inline constexpr std::string_view kNoAliasTail =
    "There is no alias and no deprecation period — see docs/persona-format.md.";

// Removes Unicode white space from the end only.
std::string_view trim_end(std::string_view text);

}  // namespace tessaloom::persona_detail
