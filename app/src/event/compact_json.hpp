#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_writer.hpp"

namespace tessaloom {

// Appends `text` as a JSON string literal, escaped exactly as the JSON writer escapes strings
// (invalid UTF-8 becomes U+FFFD, so the result is always valid JSON).
inline void write_json_string(std::string& out, std::string_view text) {
  base::append_json_string(out, text);
}

// Appends one entry of a compact object being written: a comma unless `first`, the key, a colon
// and the value as a string, or null when absent. Clears `first`.
void write_opt_str_entry(std::string& out, bool& first, std::string_view key,
                         const std::optional<std::string>& value);

// Appends any JSON value in compact form (the same rules for strings).
inline void write_json_value(std::string& out, const base::Json& value) {
  base::append_compact_json(out, value);
}

}  // namespace tessaloom
