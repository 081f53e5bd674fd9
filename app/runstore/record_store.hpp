#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/program/app_error.hpp"
#include "app/runstore/record.hpp"

namespace tessaloom {

// `<run directory>/record.json`.
std::filesystem::path record_path(const std::filesystem::path& run_dir);

// Replaces `<run directory>/record.json` whole: the bytes go to a temporary file beside it that
// is then renamed over it, so a reader (or a crash) never meets a torn record. Fails with a run
// error (exit 1), "cannot write {}: {}".
AppResult<void> write_run_record(const std::filesystem::path& run_dir, const Record& record);

// Reads `<run directory>/record.json`; gives the reason text when it cannot be read (the
// operating system's text, or the reading's own with its position).
std::expected<Record, std::string> read_run_record(const std::filesystem::path& run_dir);

// The record of the run directory `<runs_dir>/<dir_name>`, refused when it names another run
// than its directory: every verb acts on the directory it read, so the two must agree.
std::expected<Record, std::string> read_store_record(const std::filesystem::path& runs_dir,
                                                     std::string_view dir_name);

// The record of run `run_id` in the run store. The id is checked first (`check_run_id`, its
// error unchanged, the store untouched); a record that cannot be read is refused with
// "no run {} under {}: {}" (the quoted id, the store, the reason).
AppResult<Record> load_run_record(const std::filesystem::path& runs_dir, std::string_view run_id);

// A directory of the run store whose name could be a run id: its record, or why it cannot be read
// (a record cut short, one of a newer schema, none at all).
struct StoreEntry {
  std::string dir_name;
  std::expected<Record, std::string> record;
};

// The entry of the run store named `dir_name`, read alone: none when the name could not be a run
// id or no directory has it.
std::optional<StoreEntry> read_store_entry(const std::filesystem::path& runs_dir,
                                           std::string_view dir_name);

// Every entry of the run store: the readable records newest start first (equal starts by run
// id), then the unreadable ones by name. A store that cannot be listed gives none.
std::vector<StoreEntry> list_store_entries(const std::filesystem::path& runs_dir);

// The readable records of `list_store_entries`, in its order.
std::vector<Record> list_runs(const std::filesystem::path& runs_dir);

// The member names a record knows: its `declared_members`, else the keys of its `members`.
std::vector<std::string> record_member_names(const Record& record);

// Refuses a member the record does not know with "run {} has no member {}; it has {}"; a record
// that knows no member at all accepts every name.
AppResult<void> check_record_member(const Record& record, std::string_view member);

}  // namespace tessaloom
