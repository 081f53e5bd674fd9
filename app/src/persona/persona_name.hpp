#pragma once

#include <string>
#include <string_view>

namespace tessaloom {

// One or more "/"-separated segments, each non-empty, starting with a lower-case ASCII letter or
// a digit, and made only of lower-case ASCII letters, digits and "-".
bool is_valid_persona_name(std::string_view name);

// "invalid persona name {}: use slash-separated segments of lowercase letters, digits, and
// hyphens", the name quoted.
std::string invalid_persona_name_message(std::string_view name);

}  // namespace tessaloom
