#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "driver/domain/turn/run_result.hpp"
#include "driver/domain/turn/stored_record.hpp"

namespace bridlewick {

// The telemetry object: its `source` word first, then the variant's members in order.
std::string execution_telemetry_to_json(const ExecutionTelemetry& telemetry);

// The compact JSON form of a result: every key always written, in record order, an absent
// member as null.
std::string run_result_to_json(const RunResult& result);

// Where a long JSON text goes while it is written: once the text gathered so far passes `bound`
// bytes, it is handed to `take` and cleared, only ever between two elements of a list or before a
// long member, so each piece ends between two tokens and never inside a string. A report of many
// events is then never held whole.
struct JsonPieces {
  std::function<void(std::string_view)> take;
  std::size_t bound = std::size_t{1} << 20;

  void spill(std::string& out) const;
  // Before a member of about `coming` bytes: hands over what is gathered when the member would
  // take it past the bound, and makes room for the member, so a long text is copied once.
  void make_room(std::string& out, std::size_t coming) const;
};

// The same form appended to `out`, handing full pieces to `pieces` when given.
void append_run_result_json(std::string& out, const RunResult& result,
                            const JsonPieces* pieces = nullptr);

// Reading these forms back from what another run of the driver printed: keys the tables below do
// not name are passed over at every level, a named key must hold its type, and the first
// required key that is absent is "missing field `{}`". Counts are refused in the words of the
// widths the records hold them in ("u128", "usize").

// One result, as a field reader of a report's `results`.
base::RecordResult<RunResult> read_report_result(const base::ValueRef& v);

// An instant of a report other than the harness's own timing (a control event's `at`, a partial
// invocation's start): any zero offset, given again in whole seconds with a final "Z".
base::RecordResult<std::string> read_report_utc_instant(const base::ValueRef& v);

// One tool-call event as a report or a stream carries it: an object only, since the positional
// form is the history file's own.
ReadResult<ActionEvent> read_report_action_event(const base::Json& value);

// A result's telemetry alone, by the same rules.
ReadResult<ExecutionTelemetry> read_execution_telemetry(const base::Json& value);

}  // namespace bridlewick
