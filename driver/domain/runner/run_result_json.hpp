#pragma once

#include <string>

#include "driver/domain/turn/run_result.hpp"

namespace bridlewick {

// The telemetry object: its `source` word first, then the variant's members in order.
std::string execution_telemetry_to_json(const ExecutionTelemetry& telemetry);

// The compact JSON form of a result: every key always written, in record order, an absent
// member as null.
std::string run_result_to_json(const RunResult& result);

}  // namespace bridlewick
