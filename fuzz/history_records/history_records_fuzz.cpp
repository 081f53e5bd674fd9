// libFuzzer target for what a session's files hold: a named session's record, read from text and
// from its file at the session's own path (where a record the driver cannot take is refused
// rather than overwritten), the lines of a history file, walked line by line and read whole
// from a file, and the events of the input's lines appended to a history as a live turn appends
// them, which must all read back. Files live under a folder of this process.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"
#include "driver/domain/history/history_line.hpp"
#include "driver/domain/history/run_history.hpp"
#include "driver/domain/history/session_record.hpp"
#include "driver/io/history/history_reader.hpp"
#include "driver/io/history/history_writer.hpp"
#include "driver/io/history/session_store.hpp"

namespace {

using namespace bridlewick;
namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

// A folder of this process, removed when it ends.
struct ScratchFolder {
  fs::path root;
  ScratchFolder() {
    root = fs::temp_directory_path() / ("history_records_fuzz-" + std::to_string(::getpid()));
    fs::create_directories(root);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const ScratchFolder& scratch() {
  static const ScratchFolder folder;
  return folder;
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(out.good());
}

// A record read is one the next turn can write back and read again as it was.
void check_record(const SessionRecord& record) {
  const std::optional<SessionRecord> again = parse_session_record(serialize_session_record(record));
  check(again.has_value());
  check(*again == record);
}

// A history line read is one that, written again, reads back.
void check_history_line(const HistoryLine& line) {
  const auto value = base::parse_json(serialize_history_line(line));
  check(value.has_value());
  check(read_history_line(*value).has_value());
}

// The events of the input's lines, appended to a fresh history as a live turn appends them: every
// event written is a line the history's readers take.
void append_and_read_back(std::string_view text) {
  const fs::path store = scratch().root / "store";
  std::error_code ignored;
  fs::remove_all(store, ignored);
  RunHistory history;
  history.store_dir = store;
  history.project_slug = "proj";
  history.session = "s-20261213T203116Z-1";
  history.session_path = "proj/s-20261213T203116Z-1.jsonl";
  history.session_file = store / history.session_path;
  history.name = "s";
  history.project = "/p";
  std::size_t not_written = 0;
  history.warn = [&](const std::string& line) {
    if (line.find("could not write history event") != std::string::npos) ++not_written;
  };
  fs::create_directories(history.session_file.parent_path());

  ExtractionContext extraction;
  std::size_t extracted = 0;
  LiveHistoryContext context;
  context.extract = [&](const base::Json& value) {
    std::vector<ActionEvent> events = extract_tool_calls(extraction, value);
    extracted += events.size();
    return events;
  };
  context.history = &history;
  context.history_id = "0190f5a2-7b3c-7def-8abc-0123456789ab";
  context.identity = "codex";
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    (void)append_history_event(context, text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (extracted == 0) return;

  std::ifstream in(history.session_file, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  HistoryLineCursor cursor{written};
  std::size_t read_back = 0;
  while (auto line = next_history_line(cursor)) {
    check(std::holds_alternative<HistoryEventLine>(*line));
    ++read_back;
  }
  check(read_back + not_written == extracted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto record = parse_session_record(text)) check_record(*record);

  HistoryLineCursor cursor{text};
  std::size_t last = 0;
  while (auto line = next_history_line(cursor)) {
    check(cursor.position > last || cursor.position == text.size());
    check(cursor.position <= text.size());
    last = cursor.position;
    check_history_line(*line);
  }

  // The same bytes as the files a session keeps.
  const fs::path store = scratch().root / "sessions";
  const fs::path project = scratch().root / "project";
  // An ASCII name's files are named by the project's digest alone, which a fuzz run never fails.
  const auto files = session_files(store, project, "s1");
  check(files.has_value());
  const fs::path& record_file = files->record;
  write_file(record_file, text);
  if (auto record = read_session_record(record_file)) check_record(*record);
  (void)read_resumable_session_record(record_file, project.string(), files->slug);
  if (auto found = find_session_record(store, project, project, *files); found && *found) {
    check_record((*found)->record);
  }

  const fs::path history_file = scratch().root / "history" / "s-20261213T203116Z-1.jsonl";
  write_file(history_file, text);
  auto views = read_history_file(history_file, [](const std::string&) {});
  if (views) {
    for (const HistoryRunView& view : *views) check(view.record.harness_id.has_value());
  }

  append_and_read_back(text);
  return 0;
}
