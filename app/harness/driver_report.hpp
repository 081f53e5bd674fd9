#pragma once

#include "base/json/json_fwd.hpp"

namespace bridlewick {
struct RunReport;
}

namespace tessaloom {

// The driver's report as a harness member's report.json carries it: the report's own JSON form,
// or null when some part of it cannot be written as JSON (a control socket path that is not
// UTF-8, a millisecond count past 64 bits).
base::Json driver_report_value(const bridlewick::RunReport& report);

}  // namespace tessaloom
