#pragma once

#include <string_view>

namespace quillmere {

// Whether `text` matches `pattern` as a whole, `*` standing for any run of characters (the empty
// run included) and every other character for itself, case-sensitive, with no escape.
bool matches_wildcard(std::string_view pattern, std::string_view text);

}  // namespace quillmere
