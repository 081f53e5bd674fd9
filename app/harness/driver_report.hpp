#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace bridlewick {
struct RunReport;
}

namespace tessaloom {

// The driver's report as a harness member's report.json carries it: the report's own compact JSON
// text, or "null" when some part of it cannot be written as JSON (a control socket path that is
// not UTF-8, a millisecond count past 64 bits). The text is handed to `take` in pieces, each
// ending between two tokens, so that a report of many events is never held whole.
void write_driver_report_json(const bridlewick::RunReport& report,
                              const std::function<void(std::string_view)>& take);

}  // namespace tessaloom
