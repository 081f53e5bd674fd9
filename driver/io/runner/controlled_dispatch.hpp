#pragma once

// What a controlled run does with its turns once the control socket is bound: a single
// candidate whose harness serves its own HTTP API becomes a server turn, any other single
// candidate runs the controlled-turn loop with its overload reruns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "driver/domain/runner/planned_job.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/io/runner/candidate_turn.hpp"
#include "driver/io/turn/turn_context.hpp"

namespace bridlewick {

struct CompiledSchema;

// One result per planned job in job order: a finished result unchanged, a runnable job as one
// turn against its harness's own server (its TurnJob's timeout as the deadline). Never fails.
std::vector<RunResult> dispatch_server_turns(std::span<const PlannedJob> planned,
                                             std::span<const TurnJob> jobs,
                                             const LiveControl& control,
                                             const TurnContext& context);

// The planned jobs as results of one controlled turn: a finished result copied, each
// runnable job built from the turn's output with `attempt`, completed from the dialogue.
std::vector<RunResult> map_controlled_results(std::span<const PlannedJob> planned,
                                              std::span<const TurnJob> jobs,
                                              const ChildTurnOutput& output,
                                              const CompiledSchema* schema, std::uint32_t attempt,
                                              const LiveTurn& live);

// Runs the first runnable job under live control and reruns it while it fails as an
// overloaded server without having done any work, at most `server_overloaded_max_retries`
// times with the overload backoff between attempts; the last attempt's results remain.
std::vector<RunResult> run_controlled_loop(
    std::span<const PlannedJob> planned, std::span<const TurnJob> jobs,
    std::span<const std::string> identities, const LiveControl& control,
    const CompiledSchema* schema, std::uint32_t server_overloaded_max_retries,
    const TurnContext& context, const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace bridlewick
