#pragma once

#include <string>
#include <string_view>

#include "base/json/json_fwd.hpp"

namespace base {

// The writer's rules, shared by both layouts:
// - Strings: `"` and `\` get a backslash; U+0008, U+0009, U+000A, U+000C, U+000D are written as
//   \b, \t, \n, \f, \r; every other character below U+0020 as \u00 and two lower-case hex digits;
//   everything else (the solidus and all non-ASCII text included) as its UTF-8 bytes. Bytes that
//   are not well-formed UTF-8 become U+FFFD, one per ill-formed sequence. Object keys alike.
// - Integers (signed or unsigned) in decimal; floats in `format_shortest_double` form; a float
//   that is not finite is written as null.
// - Objects keep their insertion order.
// Neither function throws, and neither recurses: any nesting depth is written.

// Appends `text` as a JSON string literal under the writer's string rule above. Writers that build
// their JSON by hand use it, so every JSON text of the system escapes alike.
void append_json_string(std::string& out, std::string_view text);

// Compact layout: the tokens with no white space at all: {"a":1,"b":[true,null]}.
std::string to_compact_json(const Json& value);

// The compact layout appended to `out`, for writers that build a larger text around a value.
void append_compact_json(std::string& out, const Json& value);

// Pretty layout: each member or element on its own line, two spaces per level of nesting,
// ": " between key and value, "," at the end of a line; an empty object or array stays "{}" or
// "[]". No trailing white space and no final line feed.
std::string to_pretty_json(const Json& value);

// The shortest decimal text that reads back as the same 64-bit float, as the writer prints
// numbers: an integral value keeps ".0" (3.0, 24.0, -0.0); plain decimal notation while the
// decimal point falls within 16 digits of the first digit and the value is at least 1e-5
// (1000000000000000.0, 0.00001, 2.5); exponent form otherwise, written without "+" or leading
// zeros (1e20, 1.5e-8, 1.7976931348623157e308). Values that are not finite give "NaN", "inf" or
// "-inf" (the writer itself writes null for those).
std::string format_shortest_double(double value);

}  // namespace base
