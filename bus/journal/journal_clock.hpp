#pragma once

#include <chrono>
#include <string>

namespace quillmere {

// An instant as "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, the fraction of the second truncated to
// milliseconds (999.9 ms reads 999); an instant that cannot be shown (before 1970) reads
// "1970-01-01T00:00:00.000Z". The stamp of every journal envelope.
std::string rfc3339_millis_at(std::chrono::system_clock::time_point instant);

}  // namespace quillmere
