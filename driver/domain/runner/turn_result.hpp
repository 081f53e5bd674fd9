#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/runner/child_turn_output.hpp"
#include "driver/domain/runner/planned_job.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/domain/runner/turn_spend.hpp"
#include "driver/domain/turn/run_result.hpp"

namespace bridlewick {

struct HarnessDescriptor;
struct CompiledSchema;

// The RunResult of a finished child turn: its final text, structured answer, usage, session
// id, events, telemetry, failure classification and error sentence, read from the captured
// output. `attempts` is the number of times the job's turn ran as its caller counts it, and
// `before` what the turn's earlier runs spent, from the session it started in: the result's
// usage and duration are this run's share added to theirs. Whether this run failed for all its
// texts say is judged by its own share; whether the turn did any work by the sum. Never fails:
// whatever an extraction does not find stays absent. A json or stream-json turn that exited 0
// having printed no answer at all (not one JSON object or array) failed: its status is nonzero
// beside the exit code it had, and it is classified as a failed exit is.
RunResult build_turn_result(const HarnessDescriptor& descriptor, const std::string& executable,
                            const std::vector<std::string>& command, const std::string& prompt,
                            const std::optional<std::string>& model, OutputFormat output_format,
                            const ChildTurnOutput& output, const CompiledSchema* schema,
                            std::uint32_t attempts, const TurnSpend& before = TurnSpend());

// The result of a planned job's turn, with the job's descriptor, executable, prompt, model,
// output format and session and the command the turn ran, after the `earlier` runs of the same
// turn: the one way every runner builds a job's result.
RunResult build_job_result(const RunnableJob& job, const TurnJob& turn,
                           const ChildTurnOutput& output, const CompiledSchema* schema,
                           std::uint32_t attempts, std::span<const RunSpend> earlier = {});

// The same from an output its caller hands over: the result takes the kept texts and the events
// read (when no one else shares the reading) instead of copying them.
RunResult build_job_result(const RunnableJob& job, const TurnJob& turn, ChildTurnOutput&& output,
                           const CompiledSchema* schema, std::uint32_t attempts,
                           std::span<const RunSpend> earlier = {});

// What a job's `earlier` runs spent, from the session its turn starts in.
TurnSpend spend_before(const RunnableJob& job, std::span<const RunSpend> earlier);

// The runs of a turn whose reruns each build a result of their own, and whose earlier runs did
// no work (an overload rerun's tries): each result in turn is given the durations and the usage
// (nothing billed) of the runs before it, and its run is counted for the next.
class WorklessRuns {
 public:
  void count_into(RunResult& result);

 private:
  Usage usage_;
  std::optional<unsigned __int128> duration_ms_;
};

// Whether a turn left nothing a rerun could repeat: no tool activity and no billed usage (and,
// for an overload, no text). A running total whose share of the turn could not be told counts
// as billed when it is above zero.
bool shows_no_work(const RunResult& result);

// Whether a turn failed as an overloaded server before doing any work: the overload retry's
// condition.
bool is_overloaded_without_work(const HarnessDescriptor& descriptor, OutputFormat output_format,
                                const ChildTurnOutput& output);

// The cost of a codex turn on gpt-5-codex that reported none: cache reads (capped at the
// input) at $0.125, other input at $1.25 and output at $10 per million tokens.
std::optional<double> codex_list_price(const Usage& usage);

}  // namespace bridlewick
