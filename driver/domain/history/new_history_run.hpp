#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/turn/action_event.hpp"
#include "driver/domain/history/history_line.hpp"
#include "driver/domain/history/run_history.hpp"
#include "driver/domain/turn/run_result.hpp"

namespace bridlewick {

// A finished turn on its way into history: the run line's fields plus the turn's events.
struct NewHistoryRun {
  HistoryRunRecord record;
  std::optional<std::vector<ActionEvent>> events;
  bool partial_invocation = false;  // the turn's telemetry was a started-only invocation
};

inline constexpr std::string_view kIncompleteTelemetry =
    "new history run lacks complete v1.0 telemetry";

// Gathers the run line of one job from its result and the run's open history, and stamps it.
NewHistoryRun build_history_run(const RunHistory& history, const std::string& history_id,
                                const std::string& timestamp, PermissionMode permission_mode,
                                const std::optional<std::string>& first_prompt,
                                const RunResult& result);

// The lowest version that every field of the run allows ("1.1" at least). Events whose
// timing carries a source need "1.2" like any event line with one.
std::string stamp_history_version(const NewHistoryRun& run);

// Trimmed; none when blank; beyond 2048 characters the first 2047 and "…".
std::optional<std::string> truncate_history_text(std::string_view text);

HistoryRunRecord build_history_run_record(const NewHistoryRun& run);

bool events_lack_telemetry(const NewHistoryRun& run);

// The write gate: nothing, or kIncompleteTelemetry.
std::expected<void, std::string> new_run_has_complete_telemetry(const NewHistoryRun& run);

// A run that fails the gate, kept as a plain run line: its run-level timing claims dropped
// (the no-timing shape) and an error text its status cannot carry left out. None when even
// that is no readable run line. The turn did happen, so its record is kept rather than lost.
std::optional<NewHistoryRun> salvage_history_run(const NewHistoryRun& run);

}  // namespace bridlewick
