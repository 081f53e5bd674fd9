#pragma once

#include <string>

#include "base/json/json_fwd.hpp"
#include "driver/domain/runner/run_report.hpp"

namespace bridlewick {

// The word of a fall-through reason as reports and events write it ("not-installed", ...).
std::string_view fall_through_reason_word(FallThroughReason reason);

// The compact JSON text of a run report: every key in record order, absent values as null, each
// result in its own form; `redirected` of a served interrupt only when true.
std::string run_report_to_json_text(const RunReport& report);

// The same as a generic value, keys in record order.
base::Json run_report_to_json(const RunReport& report);

}  // namespace bridlewick
