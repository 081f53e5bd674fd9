// Day-index entries: where each history line of a day landed, as one compact JSON line.
#include "driver/domain/history/history_index.hpp"

#include <fmt/format.h>

#include "base/json/compact_object.hpp"
#include "driver/domain/names/history_labels.hpp"
#include "base/ids/uuid.hpp"
#include "base/time/civil.hpp"

namespace bridlewick {
namespace {

// The two keys go in together or not at all, so a reader never meets an offset without its length.
// Offset 0 with a non-zero length is still written.
void write_position(base::CompactObject& o, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  o.u64("offset", offset);
  o.u64("length", length);
}

// An event answers with its run's id, not one of its own, so it is dated and filed under the same
// day as the run line it belongs to.
const std::string& entry_id(const HistoryIndexEntry& entry) {
  if (const auto* run = std::get_if<RunIndexEntry>(&entry)) return run->history_id;
  return std::get<EventIndexEntry>(entry).run_id;
}

}  // namespace

std::string serialize_index_entry(const HistoryIndexEntry& entry) {
  std::string out;
  base::CompactObject o(out);
  if (const auto* run = std::get_if<RunIndexEntry>(&entry)) {
    o.text("kind", "run");
    o.text("schema_version", "1.0");
    o.text("history_id", run->history_id);
    o.text("session_path", run->session_path);
    o.text("session", run->session);
    o.text("name", run->name);
    o.text("project_slug", run->project_slug);
    o.text("harness_id", run->harness_id);
    if (!run->labels.empty()) write_history_labels(o, "labels", run->labels);
    o.text("recorded_at", run->recorded_at);
    write_position(o, run->offset, run->length);
  } else {
    const auto& event = std::get<EventIndexEntry>(entry);
    o.text("kind", "event");
    o.text("schema_version", "1.0");
    o.text("run_id", event.run_id);
    o.u64("event_index", event.event_index);
    o.text("session_path", event.session_path);
    o.text("project_slug", event.project_slug);
    o.text("harness_id", event.harness_id);
    write_history_labels(o, "labels", event.labels);
    write_position(o, event.offset, event.length);
  }
  o.close();
  return out;
}

std::int64_t index_day(const HistoryIndexEntry& entry, std::int64_t now_unix_seconds) {
  const std::string& id = entry_id(entry);
  // The version test comes first because only a version 7 id carries a creation time; an id that
  // does not parse, or has another version, falls through to the clock below.
  if (const auto bytes = base::parse_uuid(id); bytes && base::uuid_version(*bytes) == 7) {
    if (const auto ms = base::uuid_v7_unix_millis(id)) {
      // Milliseconds become seconds, then whole UTC days: 1700000000123 gives 1700000000, then day
      // 19675.
      return base::floor_div(base::floor_div(*ms, 1000), 86400);
    }
  }
  return base::floor_div(now_unix_seconds, 86400);
}

std::string index_file_name(const HistoryIndexEntry& entry, std::int64_t day) {
  // The day is printed as its plain number, so a run of day 19675 goes to "runs-19675.ndjson".
  return fmt::format("{}{}.{}", std::holds_alternative<RunIndexEntry>(entry) ? "runs-" : "events-",
                     day, "ndjson");
}

// Length comes before offset here, the reverse of the struct, and both have the same type, so
// swapped arguments would compile without complaint.
EventIndexEntry event_index_entry(const HistoryEventLine& line, const RunHistory& history,
                                  std::uint64_t length, std::uint64_t offset) {
  EventIndexEntry entry;
  entry.run_id = line.run_id;
  entry.event_index = line.event.index;
  entry.session_path = history.session_path;
  entry.project_slug = history.project_slug;
  // A line without a harness id falls back to its plain harness name.
  entry.harness_id = line.harness_id.value_or(line.harness);
  entry.labels = history.labels;
  entry.offset = offset;
  entry.length = length;
  return entry;
}

}  // namespace bridlewick
