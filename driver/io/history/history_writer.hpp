#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/fs/os_error.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/history/run_history.hpp"
#include "driver/domain/turn/action_event.hpp"
#include "driver/domain/turn/run_result.hpp"
#include "driver/io/history/history_files.hpp"

namespace bridlewick {

// The tool-call events one parsed output line yields, with the turn's extraction state bound
// in (the harness adapters' extractor).
using ToolCallExtractor = std::function<std::vector<ActionEvent>(const base::Json& value)>;

// The host's event sink: (identity, event) -> true when the member must stop.
using EventSink = std::function<bool(const std::string& identity, const ActionEvent& event)>;

// What the history hook of a live turn works with.
struct LiveHistoryContext {
  ToolCallExtractor extract;
  const RunHistory* history = nullptr;  // none: events are only handed on
  std::optional<std::string> history_id;
  std::string identity;
  std::set<std::uint64_t>* appended = nullptr;  // the job's JobHistory set
  const EventSink* sink = nullptr;
  HistoryAppendFiles* files = nullptr;  // the turn's kept descriptors; none: opened per event
};

// Appends one event of a live turn to history (when there is one) and hands it to the sink.
// Returns true when the sink asked to stop.
bool record_live_event(const LiveHistoryContext& context, const ActionEvent& event);

// Appends the events of one harness output line as they happen and hands them on. Returns
// true when the sink asked to stop; the line's remaining events are then left alone.
bool append_history_event(LiveHistoryContext& context, std::string_view line);

struct EventNotWritten {
  base::FsError error;
};
struct EventWritten {};
struct EventNotIndexed {
  base::FsError error;
};
using AppendOutcome = std::variant<EventNotWritten, EventWritten, EventNotIndexed>;

// One live event line ("1.1", or "1.9" when the event's timing has a source) with its index
// entry, through the turn's kept descriptors when given.
AppendOutcome append_history_record(const RunHistory& history, const std::string& history_id,
                                    const std::string& identity, const ActionEvent& event,
                                    HistoryAppendFiles* files = nullptr);

// After all jobs: each started job's remaining events, then its run line, then their index
// entries. Failures warn and go on with the next job. Nothing without a history.
void write_history_run(const RunHistory* history, PermissionMode permission_mode,
                       const std::optional<std::string>& first_prompt,
                       std::span<const RunResult> results, std::span<const JobHistory> slots);

// Gives a starting job its history id (a fresh version 7 UUID) and, when the run has a
// pointer file, appends the job's pointer line. Never fails: the first failure of the run
// warns once and ends pointer lines for the rest of the run.
std::string append_history_pointer(const RunHistory& history, const std::string& identity);

}  // namespace bridlewick
