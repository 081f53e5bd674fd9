// Sample turns and telemetry for the history tests of the driver and the layers above it.
#include "driver/testing/turn_samples.hpp"

namespace bridlewick::testing {

RunResult finished_result(const std::string& harness) {
  RunResult r;
  r.harness = harness;
  r.harness_id = harness;
  r.prompt = "fix it";
  r.status = TurnStatus::Ok;
  r.exit_code = 0;
  r.duration_ms = static_cast<unsigned __int128>(1000);
  r.text = "done";
  return r;
}

// The two times span 1000 ms, of which 400 and 300 are accounted for, so the parts stay below the
// whole. The values are positional and must follow the field order of ProviderMeasured.
ProviderMeasured measured_telemetry() {
  return ProviderMeasured{"2026-12-13T20:31:16.000Z", "2026-12-13T20:31:17.000Z",
                          static_cast<unsigned __int128>(400), static_cast<unsigned __int128>(300),
                          std::nullopt};
}

// The call runs from 16.100 to 16.400 s, which matches its 300 ms duration. It also lies inside
// the window of measured_telemetry and equals the tool time given there, so the two samples can be
// used together.
ActionEvent timed_tool_call(std::uint64_t index, const std::string& tool_call_id) {
  return ActionEvent{.kind = "tool_call",
                     .index = index,
                     .tool_call_id = tool_call_id,
                     .started_at = "2026-12-13T20:31:16.100Z",
                     .finished_at = "2026-12-13T20:31:16.400Z",
                     .duration_ms = static_cast<unsigned __int128>(300),
                     .status = ToolCallStatus::Completed};
}

}  // namespace bridlewick::testing
