#pragma once

#include <string>

#include "driver/domain/runner/run_report.hpp"

namespace bridlewick {

// The compact JSON form of a run report: every key always written in record order, an absent
// member as null; a control event's `redirected` only when true.
std::string run_report_to_json(const RunReport& report);

// The parts of that form, for the stream envelopes and the tests.
std::string fallback_report_to_json(const FallbackReport& fallback);
std::string session_report_to_json(const SessionReport& session);
std::string control_report_to_json(const ControlReport& control);

}  // namespace bridlewick
