#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/runner/child_turn_output.hpp"
#include "driver/domain/turn/run_result.hpp"

namespace bridlewick {

struct HarnessDescriptor;
struct CompiledSchema;

// The RunResult of a finished child turn: its final text, structured answer, usage, session
// id, events, telemetry, failure classification and error sentence, read from the captured
// output. `attempts` is the number of times the job's turn ran as its caller counts it. Never
// fails: whatever an extraction does not find stays absent.
RunResult build_turn_result(const HarnessDescriptor& descriptor, const std::string& executable,
                            const std::vector<std::string>& command, const std::string& prompt,
                            const std::optional<std::string>& model, OutputFormat output_format,
                            const ChildTurnOutput& output, const CompiledSchema* schema,
                            std::uint32_t attempts);

// The reader a turn of this harness in this format is fed with while it runs: its timing
// markers and its failure dialect, and the sink its events go to as they are read.
TurnOutputReader turn_output_reader_for(const HarnessDescriptor& descriptor,
                                        OutputFormat output_format, TurnEventSink sink = {});

// The step markers a turn's timing is read with: the harness's own when the turn's format is
// its timing format, else none (tool calls are timed as stdout shows them).
std::optional<TimingTelemetry> timing_telemetry_for(const HarnessDescriptor& descriptor,
                                                    OutputFormat output_format);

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
