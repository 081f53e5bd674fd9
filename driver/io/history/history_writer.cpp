// Writing a turn into history: its event lines, its run line, the day index and the pointer line.
#include "driver/io/history/history_writer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/error/try.hpp"
#include "base/ids/uuid.hpp"
#include "base/json/json_reader.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/history/history_index.hpp"
#include "driver/domain/history/history_pointer.hpp"
#include "driver/domain/history/new_history_run.hpp"
#include "driver/domain/names/session_name.hpp"
#include "driver/domain/time/utc_instant.hpp"
#include "driver/io/history/history_files.hpp"

namespace bridlewick {
namespace {

// Shared by the live path and the end-of-job path, so both give an event line the same shape. The
// caller picks the schema version and supplies the harness fields, while the session name comes
// from the run's history.
HistoryEventLine make_event_line(std::string schema_version, const std::string& history_id,
                                 std::string harness, std::optional<std::string> variant,
                                 std::optional<std::string> harness_id, ActionEvent event,
                                 const RunHistory& history) {
  HistoryEventLine line;
  line.schema_version = std::move(schema_version);
  line.run_id = history_id;
  line.harness = std::move(harness);
  line.variant = std::move(variant);
  line.harness_id = std::move(harness_id);
  line.event = std::move(event);
  line.session_name = validate_session_name(history.name);
  return line;
}

// Settles the run's content first, then appends the missing event lines, the run line and last the
// index entries. An error returns at once and leaves the lines already appended in the session
// file. The slot must hold a history id, which write_history_run checks before calling.
base::FsResult<void> write_job(const RunHistory& history, PermissionMode permission_mode,
                               const std::optional<std::string>& first_prompt,
                               const RunResult& result, const JobHistory& slot) {
  const std::string& history_id = *slot.history_id;
  const std::string timestamp = base::format_rfc3339_secs(wall_clock_seconds());
  NewHistoryRun run =
      build_history_run(history, history_id, timestamp, permission_mode, first_prompt, result);
  if (auto gate = new_run_has_complete_telemetry(run); !gate) {
    // The turn happened; a run whose timing does not hold together keeps its line without
    // the timing rather than vanishing from history.
    auto kept = salvage_history_run(run);
    // When salvaging fails too, the error handed up is the gate's, since that says what was wrong
    // with the run in the first place.
    if (!kept) return std::unexpected(base::FsError::own(gate.error()));
    run = std::move(*kept);
  }
  const HistoryRunRecord record = build_history_run_record(run);

  std::vector<ActionEvent> remaining;
  if (run.events) {
    for (const auto& event : *run.events) {
      // Only events that the live path did not get into the file are written here. With events 0,
      // 1 and 2 and a set of {0, 1}, just 2 remains; an event whose live write failed is missing
      // from the set and so gets its second chance.
      if (!slot.appended_event_indexes.contains(event.index)) remaining.push_back(event);
    }
  }
  std::stable_sort(remaining.begin(), remaining.end(),
                   [](const ActionEvent& a, const ActionEvent& b) { return a.index < b.index; });

  // One set of descriptors serves all the session lines and index entries of this job, and closes
  // when the job is done.
  HistoryAppendFiles files;
  std::vector<HistoryIndexEntry> entries;
  for (auto& event : remaining) {
    HistoryEventLine line = make_event_line("1.9", history_id, record.harness, record.variant,
                                            record.harness_id, std::move(event), history);
    // The line has to be written before its index entry can be built, because the entry carries
    // the offset and length at which the line landed.
    auto written = BASE_TRY(write_history_line(files, history.session_file, line));
    entries.emplace_back(event_index_entry(line, history, written.length, written.offset));
  }

  // Parsed before the run line is appended, so a timestamp that cannot be read fails the job
  // without leaving a run line that has no index entry.
  auto recorded_at = parse_utc_instant(record.timestamp);
  if (!recorded_at) return std::unexpected(base::FsError::own(recorded_at.error()));
  RunIndexEntry run_entry;
  run_entry.history_id = history_id;
  run_entry.session_path = history.session_path;
  run_entry.session = history.session;
  run_entry.name = history.name;
  run_entry.project_slug = history.project_slug;
  run_entry.harness_id = record.harness_id.value_or(record.harness);
  run_entry.labels = history.labels;
  run_entry.recorded_at = std::move(*recorded_at);

  // The run line must follow its events: read_history_file gives a run only the events it met
  // earlier in the file.
  auto written = BASE_TRY(write_history_line(files, history.session_file, record));
  run_entry.offset = written.offset;
  run_entry.length = written.length;
  entries.emplace_back(std::move(run_entry));

  // Indexing waits until every line of the job is in the session file. The first failure leaves
  // the remaining entries unwritten, but the lines they would point to stay readable in the
  // session file.
  for (const auto& entry : entries) {
    if (auto indexed = write_history_index(history.store_dir, entry, &files); !indexed) {
      return indexed;
    }
  }
  return {};
}

}  // namespace

// Writes the line first and indexes it second, so an entry never points at a line that was not
// written. The three outcomes let the caller tell an event that is missing from the file from one
// that is there but not indexed.
AppendOutcome append_history_record(const RunHistory& history, const std::string& history_id,
                                    const std::string& identity, const ActionEvent& event,
                                    HistoryAppendFiles* files) {
  HistoryEventLine line = make_event_line(
      event.timing_source ? "1.9" : "1.1", history_id, std::string(identity_base(identity)),
      split_identity_variant(identity), identity, event, history);
  // Without the turn's kept descriptors the files are opened for this event alone.
  HistoryAppendFiles for_this_event;
  HistoryAppendFiles& kept = files != nullptr ? *files : for_this_event;
  auto written = write_history_line(kept, history.session_file, line);
  if (!written) return EventNotWritten{written.error()};
  auto indexed = write_history_index(
      history.store_dir, event_index_entry(line, history, written->length, written->offset), &kept);
  if (!indexed) return EventNotIndexed{indexed.error()};
  return EventWritten{};
}

// Trouble with history is only warned about and never stops the turn; the answer comes from the
// sink alone. The sink is handed the event whether or not it could be written.
bool record_live_event(const LiveHistoryContext& context, const ActionEvent& event) {
  if (context.history != nullptr && context.history_id) {
    const AppendOutcome outcome = append_history_record(*context.history, *context.history_id,
                                                        context.identity, event, context.files);
    // The index is left out of `appended` here, so write_job tries this event again if the job's
    // result holds it.
    if (const auto* failed = std::get_if<EventNotWritten>(&outcome)) {
      context.history->warn(
          fmt::format("bridlewick: warning: could not write history event for `{}`: {}",
                      context.identity, failed->error.text));
    } else {
      // An event that was written but not indexed counts as appended too. Its line is already in
      // the file, and leaving the index out would make write_job append the same event twice.
      if (context.appended != nullptr) context.appended->insert(event.index);
      if (const auto* unindexed = std::get_if<EventNotIndexed>(&outcome)) {
        context.history->warn(
            fmt::format("bridlewick: warning: could not index history event for `{}`: {}",
                        context.identity, unindexed->error.text));
      }
    }
  }
  // Both a null pointer and an empty function mean there is no sink, and then nothing asks the
  // turn to stop.
  return context.sink != nullptr && *context.sink && (*context.sink)(context.identity, event);
}

bool append_history_event(LiveHistoryContext& context, std::string_view line) {
  auto value = base::parse_json(line);
  // Output that is not JSON yields no events and does not stop the turn.
  if (!value) return false;
  const std::vector<ActionEvent> events =
      context.extract ? context.extract(*value) : std::vector<ActionEvent>{};
  for (const auto& event : events) {
    // The event that draws the stop has already been through history by then, because recording
    // comes before the sink is asked.
    if (record_live_event(context, event)) return true;
  }
  return false;
}

void write_history_run(const RunHistory* history, PermissionMode permission_mode,
                       const std::optional<std::string>& first_prompt,
                       std::span<const RunResult> results, std::span<const JobHistory> slots) {
  if (history == nullptr) return;
  // Results and slots are paired by position, so any surplus in the longer span is ignored.
  const std::size_t jobs = std::min(results.size(), slots.size());
  for (std::size_t i = 0; i < jobs; ++i) {
    // write_job dereferences the id without checking it again.
    if (!slots[i].history_id) continue;
    auto written = write_job(*history, permission_mode, first_prompt, results[i], slots[i]);
    if (!written) {
      history->warn(fmt::format("bridlewick: warning: could not write history record for `{}`: {}",
                                results[i].harness, written.error().text));
    }
  }
}

namespace {

// Describes the session as located in the store, then appends that description with the job's id
// and identity as one line. The pointer file must be set, which append_history_pointer makes sure
// of.
base::FsResult<void> write_pointer(const RunHistory& history, const std::string& history_id,
                                   const std::string& identity) {
  auto located = locate_history_session(history.store_dir, history.session_file, history.name,
                                        history.project, history.labels);
  if (!located) return std::unexpected(base::FsError::own(located.error()));
  auto pointer = build_history_pointer(*located, history_id, identity,
                                       base::format_rfc3339_secs(wall_clock_seconds()));
  if (!pointer) return std::unexpected(base::FsError::own(pointer.error().display()));
  return append_private_line(*history.pointer_file, serialize_history_pointer(*pointer));
}

}  // namespace

std::string append_history_pointer(const RunHistory& history, const std::string& identity) {
  // Made before the pointer file is considered, so the job gets its id whether the pointer line is
  // written, skipped or refused.
  std::string history_id = base::uuid_v7();
  if (!history.pointer_file || history.pointer_warned.load()) return history_id;
  auto written = write_pointer(history, history_id, identity);
  // The exchange lets just one caller warn when several jobs of the run fail at the same moment;
  // the flag it sets also makes the check above skip later pointer lines.
  if (!written && !history.pointer_warned.exchange(true)) {
    history.warn(fmt::format(
        "bridlewick: warning: could not append to history pointer file `{}`: {}; skipping "
        "pointer lines for this run",
        base::path_text(*history.pointer_file), written.error().text));
  }
  return history_id;
}

}  // namespace bridlewick
