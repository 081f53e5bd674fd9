#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "driver/domain/history/history_line.hpp"
#include "driver/domain/history/run_history.hpp"
#include "driver/domain/names/history_labels.hpp"

namespace bridlewick {

// The day-index entry of a run line.
struct RunIndexEntry {
  std::string history_id;
  std::string session_path;
  std::string session;
  std::string name;
  std::string project_slug;
  std::string harness_id;
  HistoryLabels labels;  // left out when empty
  std::string recorded_at;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The day-index entry of an event line.
struct EventIndexEntry {
  std::string run_id;
  std::uint64_t event_index = 0;
  std::string session_path;
  std::string project_slug;
  std::string harness_id;
  HistoryLabels labels;  // always written, {} when empty
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

using HistoryIndexEntry = std::variant<RunIndexEntry, EventIndexEntry>;

// The entry's compact JSON, without a newline; offset and length left out when length is 0.
std::string serialize_index_entry(const HistoryIndexEntry& entry);

// Days since 1970-01-01 of the entry: the instant in its id when the id is a version 7 UUID,
// else the day of `now_unix_seconds`. So all entries of one job share the day it started.
std::int64_t index_day(const HistoryIndexEntry& entry, std::int64_t now_unix_seconds);

// "runs-{day}.ndjson" or "events-{day}.ndjson".
std::string index_file_name(const HistoryIndexEntry& entry, std::int64_t day);

EventIndexEntry event_index_entry(const HistoryEventLine& line, const RunHistory& history,
                                  std::uint64_t length, std::uint64_t offset);

}  // namespace bridlewick
