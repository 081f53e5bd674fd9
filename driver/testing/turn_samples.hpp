#pragma once

#include <string>

#include "driver/domain/turn/action_event.hpp"
#include "driver/domain/turn/run_result.hpp"

namespace bridlewick::testing {

// A successful turn of `harness` without telemetry or events: exit 0 after one second, with
// the prompt "fix it" and the text "done".
RunResult finished_result(const std::string& harness = "claude-code");

// Provider-measured telemetry of a one-second turn: 400 ms model time and 300 ms tool time.
ProviderMeasured measured_telemetry();

// A completed tool call with every time the write gate asks of a timed turn.
ActionEvent timed_tool_call(std::uint64_t index, const std::string& tool_call_id = "t1");

}  // namespace bridlewick::testing
