#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/domain/turn/stored_record.hpp"

namespace bridlewick {

// How one tool call ended.
enum class ToolCallStatus { Completed, Failed, Timeout, Interrupted };

// Where an event's times came from: measured by the harness, or observed by the driver as
// the moments the harness's output lines arrived.
enum class TimingSource { ProviderMeasured, StdoutObserved };

inline constexpr std::array<std::string_view, 4> kToolCallStatusWords = {"completed", "failed",
                                                                         "timeout", "interrupted"};
inline constexpr std::array<std::string_view, 2> kTimingSourceWords = {"provider_measured",
                                                                       "stdout_observed"};

inline std::string_view tool_call_status_word(ToolCallStatus status) {
  return kToolCallStatusWords[static_cast<std::size_t>(status)];
}
inline std::string_view timing_source_word(TimingSource source) {
  return kTimingSourceWords[static_cast<std::size_t>(source)];
}

// One normalised event of a harness turn, usually a tool call or its result. Field order is
// the written key order and the order of the positional form.
struct ActionEvent {
  std::string kind;
  std::optional<std::string> name;
  std::optional<base::Json> input;  // never a JSON null: null reads as none
  std::optional<std::string> output;
  std::uint64_t index = 0;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<unsigned __int128> duration_ms;
  std::optional<ToolCallStatus> status;
  std::optional<TimingSource> timing_source;

  bool operator==(const ActionEvent&) const = default;
};

// Compact JSON: ten keys always (absent values as null), "timing_source" only when known.
std::string action_event_to_json(const ActionEvent& event);
// The same appended to `out`; gives where in `out` the fields a turn's timing sets begin (the
// "," before "started_at"), so the text before it stays the same when only those change.
std::size_t append_action_event_json(std::string& out, const ActionEvent& event);

ReadResult<ActionEvent> deserialize_action_event(const base::Json& value);
// The same as a field reader of an enclosing record.
base::RecordResult<ActionEvent> read_action_event(const base::ValueRef& v);

}  // namespace bridlewick
