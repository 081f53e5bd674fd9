// Reading history files back: line by line, skipping what cannot be read, runs with their events.
#include "driver/io/history/history_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "base/fs/file_read.hpp"
#include "base/ids/uuid.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"

namespace bridlewick {
namespace {

// Shared by the whole process, so however many files are read, the notice about older lines is
// given at most once.
std::atomic<bool> unmigrated_warning_shown{false};

// Returns a view into the cursor's text and moves past the newline. With "a\r\nb" the first call
// gives "a" and leaves position 3. The second finds no newline, gives "b" and sets the position to
// the text's size, which ends the walk. A '\r' is dropped only in front of a newline.
std::string_view take_line(HistoryLineCursor& cursor) {
  const std::string_view rest = cursor.text.substr(cursor.position);
  const auto newline = rest.find('\n');
  std::string_view line = rest.substr(0, newline);
  cursor.position =
      newline == std::string_view::npos ? cursor.text.size() : cursor.position + newline + 1;
  if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<HistoryLine> next_history_line(HistoryLineCursor& cursor) {
  while (cursor.position < cursor.text.size()) {
    const std::string_view line = take_line(cursor);
    if (base::is_blank(line)) continue;
    auto value = base::parse_json(line);
    if (!value) continue;
    if (!value->is_object()) {
      cursor.unmigrated = true;
      continue;
    }
    const auto type = value->find("type");
    if (type == value->end() || !type->is_string()) {
      cursor.unmigrated = true;
      continue;
    }
    // A typed object that read_history_line refuses is passed over without setting `unmigrated`,
    // so it does not bring on the older-form warning.
    auto record = read_history_line(*value);
    if (record) return std::move(*record);
  }
  return std::nullopt;
}

HistoryRunView build_history_run_view(HistoryRunRecord record, std::vector<ActionEvent> events) {
  if (!record.harness_id) record.harness_id = record.harness;
  // With neither a tool time nor a start time on the run, the status of its tool results is
  // withheld from the view; other kinds of event keep theirs.
  const bool untimed = !record.observed_tool_ms && !record.started_at;
  if (untimed) {
    for (auto& event : events) {
      if (event.kind == "tool_result") event.status.reset();
    }
  }
  HistoryRunView view{std::move(record), std::nullopt};
  if (!events.empty()) view.events = std::move(events);
  return view;
}

DriverResult<std::vector<HistoryRunView>> read_history_file(const std::filesystem::path& path,
                                                            const WarningSink& warn) {
  auto text = base::read_file_utf8(path);
  if (!text) {
    return std::unexpected(
        DriverError(driver_errors::HistoryAccess{base::path_text(path), text.error()}));
  }
  HistoryLineCursor cursor{*text};
  std::vector<HistoryLine> lines;
  while (auto line = next_history_line(cursor)) lines.push_back(std::move(*line));

  if (cursor.unmigrated && !unmigrated_warning_shown.exchange(true)) {
    warn(
        fmt::format("bridlewick: warning: skipped history lines in `{}` written in an older form "
                    "(not an object "
                    "with a `type`); they stay in the file unread",
                    base::path_text(path)));
  }

  // Keyed by the id's bytes, so differently-cased spellings of one id group together.
  std::map<base::UuidBytes, std::vector<ActionEvent>> pending;
  std::vector<HistoryRunView> views;
  // Events wait under their run id until a run line claims them. Those still pending at the end of
  // the file, with no run line after them, are dropped.
  for (auto& line : lines) {
    if (auto* event = std::get_if<HistoryEventLine>(&line)) {
      pending[*base::parse_uuid(event->run_id)].push_back(std::move(event->event));
      continue;
    }
    auto& record = std::get<HistoryRunRecord>(line);
    std::vector<ActionEvent> events;
    if (auto found = pending.find(*base::parse_uuid(record.history_id)); found != pending.end()) {
      events = std::move(found->second);
      // Erased so that a second run line with the same id gets only the events written after the
      // first.
      pending.erase(found);
    }
    // Live and late appends can leave indexes out of order, such as 2, 0, 1. Events of equal index
    // keep their file order.
    std::stable_sort(events.begin(), events.end(),
                     [](const ActionEvent& a, const ActionEvent& b) { return a.index < b.index; });
    views.push_back(build_history_run_view(std::move(record), std::move(events)));
  }
  return views;
}

}  // namespace bridlewick
