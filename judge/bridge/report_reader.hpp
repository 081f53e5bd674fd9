#pragma once

// Reading what the `bridlewick` executable prints back into the driver's own report records:
// tolerant of keys they do not name, strict about the type of every key they do.

#include <expected>
#include <optional>
#include <string>

#include "base/json/json_fwd.hpp"
#include "driver/domain/runner/run_report.hpp"

namespace vantorel {

// A whole report. Unknown keys at any level are skipped; a named key must hold its type; the
// first required key that is absent is "missing field `{}`". The error is the reader's text.
std::expected<bridlewick::RunReport, std::string> decode_run_report(const base::Json& value);

// One streamed tool-call event, by the same rules.
std::expected<bridlewick::ActionEvent, std::string> decode_action_event(const base::Json& value);

// The report's sections and a result's telemetry, each alone; null is none.
std::expected<std::optional<bridlewick::ControlReport>, std::string> decode_control_report(
    const base::Json& value);
std::expected<std::optional<bridlewick::FallbackReport>, std::string> decode_fallback_report(
    const base::Json& value);
std::expected<std::optional<bridlewick::ExecutionTelemetry>, std::string>
decode_execution_telemetry(const base::Json& value);

}  // namespace vantorel
