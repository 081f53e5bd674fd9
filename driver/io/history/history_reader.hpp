#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/history/history_line.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/domain/errors/driver_error.hpp"

namespace bridlewick {

// One run line of a history file with the events of its turn.
struct HistoryRunView {
  HistoryRunRecord record;                         // its harness_id always present
  std::optional<std::vector<ActionEvent>> events;  // by index; none rather than empty
};

// The state of walking a file's lines.
struct HistoryLineCursor {
  std::string_view text;
  std::size_t position = 0;
  bool unmigrated = false;  // a JSON line that is no object with a string "type" was skipped
};

// The next usable line, or none at the end. Blank, unparseable and refused lines are skipped.
std::optional<HistoryLine> next_history_line(HistoryLineCursor& cursor);

HistoryRunView build_history_run_view(HistoryRunRecord record, std::vector<ActionEvent> events);

// Every run line of a session file, in file order, each with the events written before it.
// Fails only when the file cannot be read as UTF-8 text.
DriverResult<std::vector<HistoryRunView>> read_history_file(
    const std::filesystem::path& path, const WarningSink& warn = warn_to_stderr);

}  // namespace bridlewick
