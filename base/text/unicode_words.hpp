#pragma once

#include <string>
#include <string_view>

namespace base {

// Letters and digits in the Unicode sense, and lower-casing, as the readers of free prose (failure
// sentences of harnesses, criteria of notes) find words and phrases in it. The classification is
// the C library's C.UTF-8 table, the one Unicode character table at hand; without that locale only
// ASCII letters and digits count and only ASCII capitals are lowered.

// An ASCII letter or digit, or a character Unicode calls alphabetic or numeric.
bool is_unicode_alphanumeric(char32_t code_point);

// The text with every character replaced by its simple lower-case mapping; ill-formed bytes are
// kept as they are.
std::string lower_case_for_matching(std::string_view text);

}  // namespace base
