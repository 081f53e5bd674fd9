#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "driver/domain/runner/run_report.hpp"
#include "driver/domain/turn/stored_record.hpp"

namespace bridlewick {

// The compact JSON form of a run report: every key always written in record order, an absent
// member as null; a control event's `redirected` only when true.
std::string run_report_to_json(const RunReport& report);

// The same text handed to `take` in pieces of about `piece_bytes` (a mebibyte unless a test asks
// for less), each ending between two tokens (never inside a string), so that a report of many
// events is written without being held whole.
void write_run_report_json(const RunReport& report,
                           const std::function<void(std::string_view)>& take,
                           std::size_t piece_bytes = std::size_t{1} << 20);

// The parts of that form, for the stream envelopes and the tests.
std::string fallback_report_to_json(const FallbackReport& fallback);
std::string session_report_to_json(const SessionReport& session);
std::string control_report_to_json(const ControlReport& control);

// A report another run of the driver printed, read back by the rules of `read_report_result`:
// unknown keys passed over at every level, a named key held to its type, enumerations by the
// words the writer writes. The error is the reader's text, without a position.
ReadResult<RunReport> read_run_report(const base::Json& value);

// A report's control and fallback sections alone, by the same tables.
ReadResult<ControlReport> read_control_report(const base::Json& value);
ReadResult<FallbackReport> read_fallback_report(const base::Json& value);

}  // namespace bridlewick
