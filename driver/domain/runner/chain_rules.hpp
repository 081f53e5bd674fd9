#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/runner/run_report.hpp"
#include "driver/domain/turn/run_result.hpp"

namespace bridlewick {

// The kebab-case word of a reason, as the report writes it.
std::string_view fall_through_reason_word(FallThroughReason reason);

// The reason a chain entry hands the turn on, or none when its result must stand. Only a
// result that shows no work can fall through; timeouts, cancellations and planned results
// never do, and a failed spawn always does.
std::optional<FallThroughReason> fall_through_reason_of(const RunResult& result, bool multi_model);

// Applies the fall-through rule to one chain entry's result and records the decision in the
// report: true when the chain goes on to the next entry.
bool fall_through_reason(const RunResult& result, bool multi_model, FallbackReport& report);

// The verdict of a chain: failed when every entry fell through, or when the last result
// failed (invalid answer, a failure kind, or a nonzero, timeout, cancelled or spawn-error end).
bool chain_run_failed(std::span<const RunResult> results, bool ran);

// The verdict of a run without a chain. With the availability requirement an unavailable
// skipped result fails the run too. A run without results is not failed.
bool run_failed(std::span<const RunResult> results, bool require_available);

// Whether one result counts against a run, by the rule `run_failed` applies.
bool result_fails_run(const RunResult& result, bool require_available);

// The result of a job a dry run planned instead of running.
RunResult build_planned_result(const std::string& harness, const std::string& executable,
                               std::vector<std::string> command, bool available,
                               OutputFormat output_format, const std::optional<std::string>& prompt,
                               const std::optional<std::string>& model);

}  // namespace bridlewick
