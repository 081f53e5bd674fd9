#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_writer.hpp"

namespace tessaloom {

// Appends `text` as a JSON string literal: `"` and `\` escaped by a backslash, U+0008, U+0009,
// U+000A, U+000C and U+000D as \b, \t, \n, \f, \r, other characters below U+0020 as \u00xx
// (lower-case hex), everything else unchanged. Bytes that are not UTF-8 become U+FFFD, so the
// result is always valid JSON.
void write_json_string(std::string& out, std::string_view text);

// Appends one entry of a compact object being written: a comma unless `first`, the key, a colon
// and the value as a string, or null when absent. Clears `first`.
void write_opt_str_entry(std::string& out, bool& first, std::string_view key,
                         const std::optional<std::string>& value);

// Appends any JSON value in compact form (the same rules for strings).
void write_json_value(std::string& out, const base::Json& value);

}  // namespace tessaloom
