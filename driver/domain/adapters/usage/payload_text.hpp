#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_writer.hpp"
#include "base/json/json.hpp"

namespace bridlewick {

// An RFC 3339 instant with any offset (fraction accepted and dropped, second 60 read as 59),
// given again in UTC as "YYYY-MM-DDTHH:MM:SSZ"; none for anything else.
std::optional<std::string> parse_rfc3339_instant(std::string_view text);

// A JSON integer of epoch seconds as a UTC instant; the error is the sentence tail "carries a
// `{field}` that is {kind} rather than epoch seconds".
std::expected<std::string, std::string> epoch_seconds_to_instant(const base::Json& value,
                                                                 std::string_view field);

// Every character below U+0020, U+007F and U+0080 to U+009F as one blank.
std::string sanitize_control_chars(std::string_view text);

// Sanitised, trimmed, and cut to 200 characters followed by "…" when longer.
std::string shorten_message(std::string_view text);

// "null", "a boolean", "a number", "a string", "an array", "an object".
std::string_view json_kind_word(const base::Json& value);

}  // namespace bridlewick
