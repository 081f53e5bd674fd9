#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json_writer.hpp"
#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/names/history_labels.hpp"
#include "driver/domain/names/session_name.hpp"
#include "driver/domain/turn/action_event.hpp"
#include "driver/domain/turn/stored_record.hpp"
#include "driver/domain/turn/turn_outcome.hpp"
#include "driver/domain/turn/usage.hpp"

namespace bridlewick {

// One finished turn as one line of a history session file. Declaration order is the written
// key order after "type". `attempts`, the number of times the turn ran, came after the rest
// and is read as none from a line written before it; every reader passes over it as a key it
// does not know, so it needs no version of its own.
struct HistoryRunRecord {
  std::string schema_version;
  std::string history_id;  // canonical UUID, lower case
  std::string session;
  std::string name;
  HistoryLabels labels;
  std::string project;
  std::string timestamp;
  std::string harness;
  std::optional<std::string> variant;
  std::optional<std::string> harness_id;
  std::optional<std::string> model;
  std::optional<std::string> observed_model;
  std::string prompt;
  PermissionMode permission_mode = PermissionMode::Default;
  TurnStatus status = TurnStatus::Ok;
  std::optional<std::int32_t> exit_code;
  std::optional<unsigned __int128> duration_ms;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<unsigned __int128> model_ms;
  std::optional<unsigned __int128> tool_ms;
  std::optional<unsigned __int128> time_to_first_token_ms;
  std::optional<unsigned __int128> observed_tool_ms;
  std::optional<std::string> text;
  std::optional<std::string> text_source;
  Usage usage;
  std::optional<std::string> session_id;
  std::optional<FailureKind> failure_kind;
  std::optional<WorkDone> work;
  std::optional<std::string> error;
  std::optional<std::uint32_t> attempts;

  bool operator==(const HistoryRunRecord&) const = default;
};

// One tool-call event of a turn as one line of a history session file.
struct HistoryEventLine {
  std::string schema_version;
  std::string run_id;  // the history_id of the event's run line, lower case
  std::string harness;
  std::optional<std::string> variant;
  std::optional<std::string> harness_id;
  ActionEvent event;
  std::optional<SessionName> session_name;

  bool operator==(const HistoryEventLine&) const = default;
};

using HistoryLine = std::variant<HistoryRunRecord, HistoryEventLine>;

inline constexpr std::size_t kHistoryErrorMaxChars = 2048;
inline constexpr std::string_view kInvalidLine = "invalid history schema v1.0 line";
inline constexpr std::string_view kInvalidRunLine = "invalid history schema v1.0 run line";
inline constexpr std::string_view kInvalidEventLine = "invalid history schema v1.0 event line";
inline constexpr std::string_view kUuidError =
    "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 "
    "variant";

// The line's compact JSON: "type" first, then the record's keys; ends with "\n".
std::string serialize_history_line(const HistoryLine& line);

// One line already parsed into a JSON value, back into its record.
ReadResult<HistoryLine> read_history_line(const base::Json& value);

// The minor number of "1.0" .. "1.9"; none for any other text.
std::optional<unsigned> history_version_minor(std::string_view version);
bool history_version_at_least(std::string_view version, std::string_view floor);

// Whether harness, variant and harness id spell one identity.
bool harness_id_matches(std::string_view harness, const std::optional<std::string>& variant,
                        const std::optional<std::string>& harness_id);

// nonzero, timeout, cancelled: the turn started and did not finish well.
bool is_unfinished_status(TurnStatus status);
// The unfinished statuses, spawn-error and skipped.
bool is_failure_status(TurnStatus status);

// The lowest minor version whose run lines may carry the failure kind.
unsigned failure_kind_min_minor(FailureKind kind);

// Whether status, failure kind, error, work and observed model fit a run line of "1.<minor>".
bool fields_fit_version(const HistoryRunRecord& record, unsigned minor);

// Whether a run line's fields fit its schema version and form one timing shape.
bool has_complete_telemetry(const HistoryRunRecord& record);

// A UUID field: canonical hyphenated text, version 1 to 8, RFC 4122 variant; lower-cased.
base::RecordResult<std::string> read_history_uuid(const base::ValueRef& v);

// a + b, staying at the largest value instead of wrapping.
unsigned __int128 saturating_add(unsigned __int128 a, unsigned __int128 b);

}  // namespace bridlewick
