#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/adapters/output/timed_chunk.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/turn/action_event_log.hpp"
#include "driver/domain/turn/turn_outcome.hpp"

namespace bridlewick {

// The timing derived from a turn's output, in milliseconds. The first three need the
// harness's own step markers; `observed_tool_ms` needs only tool calls seen to start.
struct TurnTiming {
  std::optional<unsigned __int128> model_ms;
  std::optional<unsigned __int128> tool_ms;
  std::optional<unsigned __int128> time_to_first_token_ms;
  std::optional<unsigned __int128> observed_tool_ms;
  bool telemetry_complete = false;

  bool operator==(const TurnTiming&) const = default;
};

// The timing scan of one turn fed its output values one line at a time as they arrive, with
// the moment each line arrived; `finish` times the events and derives the turn's timing as
// `normalize_turn_events` does for the same lines. `telemetry` names the step markers to read
// (none: observed mode).
class TurnTimingScan {
 public:
  explicit TurnTimingScan(std::optional<TimingTelemetry> telemetry);
  TurnTimingScan(TurnTimingScan&&) noexcept;
  TurnTimingScan& operator=(TurnTimingScan&&) noexcept;
  ~TurnTimingScan();

  void line(const base::Json& value, unsigned __int128 elapsed_ms, const std::string& at);
  TurnTiming finish(ActionEventLog& events, TurnStatus status,
                    std::optional<unsigned __int128> duration_ms, bool mark_observed) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads the timed output once more: types each line, times the tool-call events in place
// (start, finish, duration, final status, and the stdout-observed mark when asked) and derives
// the turn's timing. `telemetry` names the step markers to read (none: observed mode).
TurnTiming normalize_turn_events(ActionEventLog& events,
                                 std::span<const TimedChunk> chunks, TurnStatus status,
                                 std::optional<unsigned __int128> duration_ms,
                                 std::optional<TimingTelemetry> telemetry, bool mark_observed);

// Whether a line ends a step in the harness's step vocabulary.
bool is_step_finish(const base::Json& value, TimingTelemetry telemetry);

}  // namespace bridlewick
