/*
 * Finds runs by their directories and checks members against a loaded record. read_store_record
 * does the reading for both lookups: load_run_record explains a failure to its caller, while
 * list_runs skips the entry and goes on.
 */
#include "app/run/record_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/fs/os_error.hpp"
#include "base/record/record_messages.hpp"
#include "app/run/record_file.hpp"

namespace tessaloom {

std::expected<Record, std::string> read_store_record(const std::filesystem::path& runs_dir,
                                                     std::string_view dir_name) {
  auto record = read_run_record(runs_dir / std::string(dir_name));
  if (!record) return record;
  // A run's directory and its record must agree on the id. A directory `a` copied to `b` still
  // holds a record naming `a`; without this check the listing would show `a` twice.
  if (record->run_id.value != dir_name) {
    return std::unexpected(fmt::format("its record names the run {}, not {}",
                                       base::quote_debug_text(record->run_id.value),
                                       base::quote_debug_text(dir_name)));
  }
  return record;
}

AppResult<Record> load_run_record(const std::filesystem::path& runs_dir, std::string_view run_id) {
  // The id becomes a path component below, so it is checked before any path is built from it.
  auto id = check_run_id(run_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto record = read_store_record(runs_dir, id->value);
  if (!record) {
    return std::unexpected(
        AppError::config(fmt::format("no run {} under {}: {}", base::quote_debug_text(id->value),
                                     base::path_text(runs_dir), record.error())));
  }
  return std::move(*record);
}

// A runs directory that is missing or cannot be opened gives an empty list, not an error.
std::vector<Record> list_runs(const std::filesystem::path& runs_dir) {
  std::vector<Record> records;
  std::error_code ec;
  std::filesystem::directory_iterator it(runs_dir, ec);
  if (ec) return records;
  // The error_code form of increment does not throw on a read error; records gathered up to then
  // are still returned.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Only a name that could be a run id can be a run's directory; anything else is no run.
    if (!check_run_id(name)) continue;
    if (auto record = read_store_record(runs_dir, name)) records.push_back(std::move(*record));
  }
  // Newest first, with ties settled by run id because directory order is unspecified. Runs c at
  // 200, a at 100 and b at 200 come out as b, c, a.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.started_ms != b.started_ms) return a.started_ms > b.started_ms;
    return a.run_id.value < b.run_id.value;
  });
  return records;
}

// Declared names win, since the members map may hold fewer: it lists only members with a recorded
// outcome.
std::vector<std::string> record_member_names(const Record& record) {
  if (!record.declared_members.empty()) return record.declared_members;
  std::vector<std::string> names;
  names.reserve(record.members.size());
  for (const auto& [name, outcome] : record.members) names.push_back(name);
  return names;
}

AppResult<void> check_record_member(const Record& record, std::string_view member) {
  const auto names = record_member_names(record);
  // A record that names no members gives nothing to check against, so any member is accepted.
  if (names.empty()) return {};
  if (std::find(names.begin(), names.end(), member) != names.end()) return {};
  std::string known;
  for (const auto& name : names) {
    if (!known.empty()) known += ", ";
    known += name;
  }
  return std::unexpected(AppError::config(fmt::format("run {} has no member {}; it has {}",
                                                      base::quote_debug_text(record.run_id.value),
                                                      base::quote_debug_text(member), known)));
}

}  // namespace tessaloom
