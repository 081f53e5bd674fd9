#pragma once

#include <string>
#include <string_view>

namespace base {

// A user's text as shown inside a message: in double quotes, with '"' and '\' escaped by a
// backslash and tab, carriage return, line feed and NUL written as \t, \r, \n and \0.
// Every other byte is kept as it is.
std::string quote_text(std::string_view text);

}  // namespace base
