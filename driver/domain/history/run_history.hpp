#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "driver/domain/history/warning_sink.hpp"
#include "driver/domain/names/history_labels.hpp"

namespace bridlewick {

// The open history of one driver run. Shared read-only by the run's worker threads; the one
// mutable member is the flag that lets exactly one thread warn about the pointer file.
struct RunHistory {
  std::filesystem::path store_dir;     // canonical
  std::filesystem::path session_file;  // store_dir / project_slug / session ".jsonl"
  std::string session_path;            // project_slug "/" session ".jsonl"
  std::string session;                 // name, stamp and pid joined by "-"
  std::string name;                    // slug of the run's history name
  std::string project;                 // canonical working directory as text
  std::string project_slug;
  std::optional<std::filesystem::path> pointer_file;
  HistoryLabels labels;
  mutable std::atomic<bool> pointer_warned{false};
  WarningSink warn = warn_to_stderr;
};

// The turn runner's per-job slot: the job's history id (none for a job that never started)
// and the indexes of the events already appended while its turn ran.
struct JobHistory {
  std::optional<std::string> history_id;
  std::set<std::uint64_t> appended_event_indexes;
};

// A run name from its prompt: the first six words reduced to lower-case ASCII letters and
// digits, joined by "-", at most 48 bytes; "session" when no word is left.
std::string name_from_prompt(std::string_view prompt);

// "{project_slug}/{session}.jsonl" when that names a session file in the store.
std::optional<std::string> history_file_path(std::string_view project_slug,
                                             std::string_view session);

// Exactly one separator; a project part that is not empty, ".", ".." or ".index.d" and has no
// ":"; a file part without ":" ending in ".jsonl" after at least one character.
bool is_session_path(std::string_view text);

// The stamp of a session file name: "YYYYMMDDTHHMMSSZ" in UTC.
std::string session_stamp(std::int64_t unix_seconds);

}  // namespace bridlewick
