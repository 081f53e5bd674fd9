#pragma once

#include <string>

namespace bridlewick {
struct RunReport;
}

namespace tessaloom {

// The driver's report as a harness member's report.json carries it: the report's own compact JSON
// text, or "null" when some part of it cannot be written as JSON (a control socket path that is
// not UTF-8, a millisecond count past 64 bits).
std::string driver_report_json(const bridlewick::RunReport& report);

}  // namespace tessaloom
