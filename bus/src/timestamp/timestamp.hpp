#pragma once

#include <string>

namespace quillmere {

// The current wall-clock time in UTC as "1970-01-01T00:00:00.000Z" (milliseconds truncated);
// exactly that epoch text when the clock cannot be read or formatted.
std::string now_rfc3339_millis();

}  // namespace quillmere
