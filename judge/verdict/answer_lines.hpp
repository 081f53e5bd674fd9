#pragma once

#include <string_view>

namespace vantorel {

// The last line of a model's answer that is not blank, trimmed of white space at both ends;
// empty when every line is blank. Lines break at each line feed (a carriage return before it
// belongs to the break), and a final line feed does not start an empty last line.
std::string_view last_non_blank_line(std::string_view answer);

}  // namespace vantorel
