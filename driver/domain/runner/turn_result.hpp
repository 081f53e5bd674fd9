#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/runner/child_turn_output.hpp"
#include "driver/domain/runner/planned_job.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/domain/turn/run_result.hpp"

namespace bridlewick {

struct HarnessDescriptor;
struct CompiledSchema;

// The RunResult of a finished child turn: its final text, structured answer, usage, session
// id, events, telemetry, failure classification and error sentence, read from the captured
// output. `attempts` is the number of times the job's turn ran as its caller counts it. Never
// fails: whatever an extraction does not find stays absent. A json or stream-json turn that
// exited 0 having printed no answer at all (not one JSON object or array) failed: its status is
// nonzero beside the exit code it had, and it is classified as a failed exit is.
RunResult build_turn_result(const HarnessDescriptor& descriptor, const std::string& executable,
                            const std::vector<std::string>& command, const std::string& prompt,
                            const std::optional<std::string>& model, OutputFormat output_format,
                            const ChildTurnOutput& output, const CompiledSchema* schema,
                            std::uint32_t attempts);

// The result of a planned job's turn, with the job's descriptor, executable, prompt, model and
// output format and the command the turn ran: the one way every runner builds a job's result.
RunResult build_job_result(const RunnableJob& job, const TurnJob& turn,
                           const ChildTurnOutput& output, const CompiledSchema* schema,
                           std::uint32_t attempts);

// The same from an output its caller hands over: the result takes the kept texts and the events
// read (when no one else shares the reading) instead of copying them.
RunResult build_job_result(const RunnableJob& job, const TurnJob& turn, ChildTurnOutput&& output,
                           const CompiledSchema* schema, std::uint32_t attempts);

// Whether a turn left nothing a rerun could repeat: no tool activity and no billed usage (and,
// for an overload, no text).
bool shows_no_work(const RunResult& result);

// Whether a turn failed as an overloaded server before doing any work: the overload retry's
// condition.
bool is_overloaded_without_work(const HarnessDescriptor& descriptor, OutputFormat output_format,
                                const ChildTurnOutput& output);

// The cost of a codex turn on gpt-5-codex that reported none: cache reads (capped at the
// input) at $0.125, other input at $1.25 and output at $10 per million tokens.
std::optional<double> codex_list_price(const Usage& usage);

}  // namespace bridlewick
