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
#include "driver/io/runner/job_fanout.hpp"
#include "driver/io/turn/turn_context.hpp"

namespace bridlewick {

class ActionEventSink;

// Reads a child's stdout line by line while it runs: each complete line (decoded, trailing CR
// and LF stripped) goes to the handler, whose true answer ends the turn at once as `ok`
// without an exit code and stops the child. A last line without a newline is handed over at
// end of file; otherwise the child's exit decides. Never fails as a call.
using LineHandler = std::function<bool(std::string_view line)>;
ChildTurnOutput run_line_turn(const TurnJob& job, bool pipe_stdin, const LineHandler& on_line,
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
CandidateTurn run_candidate_turn(const RunnableJob& job, const TurnJob& turn,
                                 const EventRecording& recording, const TurnContext& context);

// The live runner of streamed runs: each planned job in order (a pointer line first when
// there is a history), a runnable one through `run_candidate_turn` with its overload reruns;
// with `chain` it goes on while entries fall through, without it runs only the first job and
// returns no fallback report.
ChainOutput run_live_candidates(std::span<const PlannedJob> planned, std::span<const TurnJob> jobs,
                                bool chain, bool multi_model, const RunHistory* history,
                                std::span<const std::string> identities, ActionEventSink* sink,
                                const TurnContext& context,
                                std::uint32_t server_overloaded_max_retries,
                                const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace bridlewick
