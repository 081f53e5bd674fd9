// The run store: the directory of run directories, each with its record.json. Writes a record
// whole, reads one back checked against its directory, and lists the store's runs.
#include "app/runstore/record_store.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "app/runstore/record.hpp"
#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/record/record_messages.hpp"

namespace tessaloom {

namespace {

// A record is a few kilobytes; anything far larger is not one of ours and is not read whole.
constexpr std::size_t kMaxRecordBytes = 16 * 1024 * 1024;

}  // namespace

std::filesystem::path record_path(const std::filesystem::path& run_dir) {
  return run_dir / kRecordFileName;
}

AppResult<void> write_run_record(const std::filesystem::path& run_dir, const Record& record) {
  const std::string bytes = render_run_record(record);
  const auto path = record_path(run_dir);
  // Replaced whole through a temporary file beside it: a crash or a full disk leaves the
  // previous record, never a truncated one that would make the run vanish from `history`.
  base::AtomicWriteOptions options;
  options.mode = 0666;
  if (auto written = base::write_file_atomic(path, bytes, options); !written) {
    // The disk's failure, not the configuration's: the run fails, in the write's own words.
    return std::unexpected(AppError::run(
        fmt::format("cannot write {}: {}", base::path_text(path), written.error().text)));
  }
  return {};
}

std::expected<Record, std::string> read_run_record(const std::filesystem::path& run_dir) {
  auto bytes = base::read_file_limited(record_path(run_dir), kMaxRecordBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return parse_run_record(*bytes);
}

std::expected<Record, std::string> read_store_record(const std::filesystem::path& runs_dir,
                                                     std::string_view dir_name) {
  auto record = read_run_record(runs_dir / std::string(dir_name));
  if (!record) return std::unexpected(fmt::format("{}: {}", kRecordFileName, record.error()));
  if (record->run_id.value != dir_name) {
    return std::unexpected(fmt::format("its record names the run {}, not {}",
                                       base::quote_debug_text(record->run_id.value),
                                       base::quote_debug_text(dir_name)));
  }
  return record;
}

AppResult<Record> load_run_record(const std::filesystem::path& runs_dir, std::string_view run_id) {
  auto id = BASE_TRY(check_run_id(run_id));
  auto record = read_store_record(runs_dir, id.value);
  if (!record) {
    // A directory that is there is a run whose record cannot be read, not a mistyped id: the
    // store failed, as `history` lists it.
    std::error_code ec;
    if (std::filesystem::is_directory(runs_dir / id.value, ec)) {
      return std::unexpected(AppError::run(fmt::format("run {} under {} is unreadable: {}",
                                                       base::quote_debug_text(id.value),
                                                       base::path_text(runs_dir), record.error())));
    }
    return std::unexpected(
        AppError::config(fmt::format("no run {} under {}: {}", base::quote_debug_text(id.value),
                                     base::path_text(runs_dir), record.error())));
  }
  return std::move(*record);
}

std::optional<StoreEntry> read_store_entry(const std::filesystem::path& runs_dir,
                                           std::string_view dir_name) {
  if (!check_run_id(dir_name)) return std::nullopt;
  std::error_code type_error;
  if (!std::filesystem::is_directory(runs_dir / std::string(dir_name), type_error)) {
    return std::nullopt;
  }
  return StoreEntry{std::string(dir_name), read_store_record(runs_dir, dir_name)};
}

std::vector<StoreEntry> list_store_entries(const std::filesystem::path& runs_dir) {
  std::vector<StoreEntry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(runs_dir, ec);
  if (ec) return entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Only a name that could be a run id can be a run's directory; anything else is no run.
    if (auto entry = read_store_entry(runs_dir, it->path().filename().string())) {
      entries.push_back(std::move(*entry));
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const StoreEntry& a, const StoreEntry& b) {
    if (a.record.has_value() != b.record.has_value()) return a.record.has_value();
    if (a.record && a.record->started_ms != b.record->started_ms) {
      return a.record->started_ms > b.record->started_ms;
    }
    return a.dir_name < b.dir_name;
  });
  return entries;
}

std::vector<Record> list_runs(const std::filesystem::path& runs_dir) {
  std::vector<Record> records;
  for (auto& entry : list_store_entries(runs_dir)) {
    if (entry.record) records.push_back(std::move(*entry.record));
  }
  return records;
}

std::vector<std::string> record_member_names(const Record& record) {
  if (!record.declared_members.empty()) return record.declared_members;
  std::vector<std::string> names;
  names.reserve(record.members.size());
  for (const auto& [name, outcome] : record.members) names.push_back(name);
  return names;
}

AppResult<void> check_record_member(const Record& record, std::string_view member) {
  const auto names = record_member_names(record);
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
