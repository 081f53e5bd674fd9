#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs/os_error.hpp"
#include "driver/domain/history/session_record.hpp"
#include "driver/io/history/run_history_open.hpp"

namespace bridlewick {

// A non-empty override unchanged; else bridlewick/sessions under XDG_STATE_HOME, else
// .local/state/bridlewick/sessions under HOME (raw values, empty counts as unset); else none.
std::optional<std::filesystem::path> sessions_dir(
    const std::optional<std::filesystem::path>& override_dir, const EnvLookup& env = process_env);

// `<store>/<project slug>/<name slug>.json`. Refused when the project's slug would step out
// of the store ("." or ".."); the name's slug never can.
std::expected<std::filesystem::path, std::string> session_record_path(
    const std::filesystem::path& store, const std::filesystem::path& project_dir,
    const std::string& session_name);

// The record in the file, or none when it cannot be read or holds no valid record.
std::optional<SessionRecord> read_session_record(const std::filesystem::path& path);

// The record that a run in `project_dir` may resume: version "0.2" and the same project. Two
// projects whose slugs coincide share a file name but never a conversation.
std::optional<SessionRecord> read_resumable_session_record(
    const std::filesystem::path& path, const std::filesystem::path& project_dir);

// Stores the session's token and its running totals (none: not known): written whole under a
// name unique to this writer, then renamed over the file; directories owner-only, the file 0600.
base::FsResult<void> write_session_record(const std::filesystem::path& path,
                                          const std::filesystem::path& project_dir,
                                          const std::string& identity,
                                          const std::string& session_name, const std::string& token,
                                          const std::optional<SessionRecord>& stored,
                                          const std::optional<Usage>& usage_totals = std::nullopt);

}  // namespace bridlewick
