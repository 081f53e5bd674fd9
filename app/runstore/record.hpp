#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/resolve/resolved_ref.hpp"
#include "app/runstore/member_outcome.hpp"
#include "app/runstore/run_id.hpp"
#include "base/json/json_fwd.hpp"

namespace tessaloom {

// The record version this build writes; it reads every version up to this one.
inline constexpr std::uint32_t kRecordSchemaVersion = 3;

// The file name of a run's record inside its run directory.
inline constexpr const char* kRecordFileName = "record.json";

// A scheduled member's clock as its run was started with it: what the verbs that steer a clock
// (`trigger`, `reset-timer`) need to know of it.
struct RecordedSchedule {
  std::uint64_t every = 0;  // seconds
  bool resettable = false;

  bool operator==(const RecordedSchedule&) const = default;
};

// One run's record, `record.json` in its run directory. A record without `exit_code` describes a
// run that has not settled (still running, or ended before its last writing).
struct Record {
  std::uint32_t schema_version = kRecordSchemaVersion;
  RunId run_id;
  std::string graph;  // the graph reference as the run was given it
  std::string name;   // the graph document's `name`
  std::uint64_t started_ms = 0;
  std::optional<std::uint64_t> finished_ms;
  std::optional<std::int32_t> exit_code;
  std::map<std::string, MemberOutcome> members;  // bytewise order of names
  std::vector<std::string> declared_members;     // name order; written only when not empty
  // The members that have a schedule, by name ({} when none has). Absent from records written
  // before it was kept: then which members have a clock is not known.
  std::optional<std::map<std::string, RecordedSchedule>> schedules;
  std::vector<ResolvedRef> refs;
  std::filesystem::path events_path;

  bool operator==(const Record&) const = default;
};

// The record as the generic value that `record.json` holds, keys in the file's order;
// `finished_ms`, `exit_code` and `schedules` left out when absent and `declared_members` when
// empty.
base::Json record_to_json(const Record& record);

// The bytes of `record.json`: the pretty layout, no newline after the closing brace.
std::string render_run_record(const Record& record);

// Reads the text of a `record.json`: one JSON object, versions 0 to 3 (absent reads as 1), the
// required keys `run_id`, `graph`, `name`, `started_ms`, `events_path`, unknown keys skipped
// (also inside a schedule),
// repeated keys refused. Gives the reason it cannot be read, with the position in the text
// ("{} at line {} column {}") for everything past the file's own reading.
std::expected<Record, std::string> parse_run_record(std::string_view text);

}  // namespace tessaloom
