#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/run/record.hpp"

namespace tessaloom {

// Reads the text of a `record.json`: one JSON object, versions 0 to 3 (absent reads as 1), the
// required keys `run_id`, `graph`, `name`, `started_ms`, `events_path`, unknown keys skipped,
// repeated keys refused. Gives the reason it cannot be read, with the position in the text
// ("{} at line {} column {}") for everything past the file's own reading.
std::expected<Record, std::string> parse_run_record(std::string_view text);

}  // namespace tessaloom
