#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/schema/unicode_ranges.hpp"

namespace base {

// The RE2 form of an ECMA-262 pattern: `.` stops at every line terminator, `\s` covers the Unicode
// white space, `\uXXXX` and `\u{...}` become code points, named groups take RE2's spelling,
// property sets RE2 lacks (`\p{Cased_Letter}`, the unassigned in `\p{Other}`) are built from the
// ones it has, a class with a member RE2 cannot write inside one (`[\s\S]`) becomes an
// alternation, a negated one the sets left outside all of its members (`[^\s\p{C}]`), `\B`
// holds only between characters, and a count's numbers lose their leading zeros. The error names
// the construct that cannot be honoured.
std::expected<std::string, std::string> translate_ecma_regex(std::string_view pattern);

// Whether `c` has a meaning of its own in ECMA-262 pattern syntax outside a class (and so stands
// for itself only escaped).
bool is_ecma_syntax_character(char c);

// The code points ECMA-262's `\s` matches: its white space and line terminators.
CodePointSet ecma_space_set();

// The code points `\p{name}` matches as the translation writes it for RE2 (`name` as written
// between the braces: `Lu`, `Letter`, `Script=Greek`); none for a name whose set is not known
// here, which may be any code point.
std::optional<CodePointSet> ecma_property_set(std::string_view name);

}  // namespace base
