#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/history/run_history.hpp"
#include "driver/domain/runner/child_turn_output.hpp"
#include "driver/domain/runner/planned_job.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/io/control/live_turn.hpp"
#include "driver/io/runner/job_fanout.hpp"
#include "driver/io/turn/child_turn.hpp"
#include "driver/io/turn/turn_context.hpp"

namespace bridlewick {

class ActionEventSink;
class LiveTurn;

// The live control a turn runs under: the run's shared live turn (already prepared for this
// turn by open_turn_control) and the prompt its opening frames carry instead of the command
// line.
struct TurnControlContext {
  LiveTurn* live = nullptr;
  std::string prompt;
};

// One turn under live control: every output line steps the live turn, which may end the turn
// (a finished dialogue) or close the child's input (a finished stream-json turn).
ChildTurnOutput run_controlled_turn(const TurnJob& job, const TurnControlContext& control,
                                    const TurnContext& context);

// What one candidate turn records its events with: the run's history (or none) and the turn's
// history id, the identity, and the sink of a streamed run.
struct EventRecording {
  const RunHistory* history = nullptr;
  std::optional<std::string> history_id;
  std::string identity;
  ActionEventSink* sink = nullptr;
};

// One candidate turn without live control: its output lines become events as they arrive,
// recorded in history and handed to the sink; the sink's stop ends the turn. The result is
// built as for a plain turn with one attempt.
struct CandidateTurn {
  RunResult result;
  std::set<std::uint64_t> recorded_indexes;
};
// With `control` the turn runs under live control and its result is completed from the
// dialogue, then the live turn's control ends.
CandidateTurn run_candidate_turn(const RunnableJob& job, const TurnJob& turn,
                                 const EventRecording& recording, const TurnContext& context,
                                 const TurnControlContext* control = nullptr);

// What the run lends its runners once the control socket is bound: the context each
// controlled turn is opened with and the prompt of each planned job (none for a finished
// result), in job order.
struct LiveControl {
  ControlContext context;
  std::span<const std::optional<std::string>> prompts;
};

// Whether a control mechanism is a server of the harness's own rather than a child's stdin.
bool is_server_mechanism(ControlMechanism mechanism);

// One runnable job as a turn against its harness's own server, its TurnJob's timeout as the
// deadline, ended early by the caller's stop flag or a signal. Never fails as a call.
RunResult run_server_job(const RunnableJob& job, const TurnJob& turn, const LiveControl& control,
                         std::string_view prompt, const TurnContext& context);

// Prepares the live turn for one controlled job and answers the turn's control context; none
// when the job's harness has no control mechanism.
std::optional<TurnControlContext> open_job_control(const LiveControl& control,
                                                   const RunnableJob& job,
                                                   std::string_view identity, std::size_t index);

// The live runner of streamed runs: each planned job in order (a pointer line first when
// there is a history), a runnable one through `run_candidate_turn` with its overload reruns,
// whose result counts them (attempts, and their durations in its own);
// with `chain` it goes on while entries fall through, without it runs only the first job and
// returns no fallback report.
ChainOutput run_live_candidates(std::span<const PlannedJob> planned, std::span<const TurnJob> jobs,
                                bool chain, bool multi_model, const RunHistory* history,
                                std::span<const std::string> identities, ActionEventSink* sink,
                                const TurnContext& context,
                                std::uint32_t server_overloaded_max_retries,
                                const std::function<void(std::chrono::milliseconds)>& sleep = {},
                                const LiveControl* control = nullptr);

}  // namespace bridlewick
