#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/os_error.hpp"
#include "driver/domain/history/session_record.hpp"
#include "driver/io/history/run_history_open.hpp"

namespace bridlewick {

// A non-empty override unchanged; else bridlewick/sessions under XDG_STATE_HOME, else
// .local/state/bridlewick/sessions under HOME (raw values, empty counts as unset); else none.
std::optional<std::filesystem::path> sessions_dir(
    const std::optional<std::filesystem::path>& override_dir, const EnvLookup& env = process_env);

// The most bytes of a session name's slug a record's file name keeps whole: the record, its lock
// and its temporary file then fit a file name of 255 bytes whatever the name.
inline constexpr std::size_t kSessionFileStemMax = 200;

// The store's folder of one project, named from its canonical path: the path's slug (its last 64
// bytes), "@", and 32 hexadecimal digits of the SHA-256 of the path's bytes. No two paths share a
// folder, and no folder of the older layout (a slug alone, which holds no "@") is one of these.
// The digest is libcrypto's: when it fails, the error says why (and so for every name below that
// holds a digest).
std::expected<std::string, std::string> session_project_folder(
    const std::filesystem::path& canonical_project);

// The file stem of a session name in its project's folder: the name's slug, or, when that is
// longer than kSessionFileStemMax, its first 160 bytes, "@" and 32 hexadecimal digits of the
// SHA-256 of the whole slug. Names with one slug share a stem, as they share the session.
std::expected<std::string, std::string> session_file_stem(std::string_view session_name);

// `<store>/<session_project_folder>/<session_file_stem>.json`.
std::expected<std::filesystem::path, std::string> session_record_path(
    const std::filesystem::path& store, const std::filesystem::path& canonical_project,
    std::string_view session_name);

// A session's own names in the store, made once for a turn, since each takes digests that can
// fail: the name's slug and its record's path (session_record_path).
struct SessionFiles {
  std::string slug;
  std::filesystem::path record;
};

std::expected<SessionFiles, std::string> session_files(
    const std::filesystem::path& store, const std::filesystem::path& canonical_project,
    std::string_view session_name);

// The lock beside a record: its stem with ".lock".
std::filesystem::path session_lock_path(const std::filesystem::path& record_file);

// Where the older layout kept the record of a name whose slug is `session_slug`:
// `<store>/<project slug>/<session_slug>.json`, the project slug made of the path's text as the
// run was given it. None when that slug steps out of the store ("." or "..").
std::optional<std::filesystem::path> legacy_session_record_path(const std::filesystem::path& store,
                                                                std::string_view project_text,
                                                                std::string_view session_slug);

// The record in the file, or none when it cannot be read or holds no valid record.
std::optional<SessionRecord> read_session_record(const std::filesystem::path& path);

// The record in the file that a run of the session whose slug is `session_slug` may resume in the
// project: version "0.2", this project's text and that slug. Anything else is no record.
std::optional<SessionRecord> read_resumable_session_record(const std::filesystem::path& path,
                                                           std::string_view project_text,
                                                           std::string_view session_slug);

// A resumable record and the file it was read from.
struct FoundSessionRecord {
  SessionRecord record;
  std::filesystem::path file;
};

// Why the file at a session's own path cannot be taken as its record, completing "its record
// `<path>` ...": it cannot be read, holds no record this driver can read (truncated, garbled),
// or was written by a newer driver. Overwriting it would lose the conversation it keeps.
struct UnusableSessionRecord {
  std::filesystem::path file;
  std::string why;
};

// The session's record: the one at its own path (`own`) when that file exists (resumable or
// not: an older version, another project's or name's record is none); otherwise one the older
// layout kept, under the canonical path's slug or the slug of the working directory as given,
// when its `project` is an absolute path that resolves to this project. A record that cannot be
// shown to be this project's is never resumed; one at the session's own path that cannot be read
// at all is UnusableSessionRecord.
std::expected<std::optional<FoundSessionRecord>, UnusableSessionRecord> find_session_record(
    const std::filesystem::path& store, const std::filesystem::path& canonical_project,
    const std::filesystem::path& given_cwd, const SessionFiles& own);

// A record under the slug a name with characters beyond ASCII had before they were told apart
// (`ascii_slug`), which other names shared: the record, its file and that slug. It is an
// earlier bridlewick's record for this name only where it can be: a record that names its
// session (as every record this bridlewick writes does) is that session's own.
struct EarlierSlugRecord {
  SessionRecord record;
  std::filesystem::path file;
  std::string slug;

  // Whether the record can be an earlier bridlewick's for `session_name`.
  bool may_be_for(std::string_view session_name) const {
    return !record.session_name || *record.session_name == session_name;
  }
};

// The lock every turn that drives the conversation of a record under `slug` holds: the lock of
// the session of that name, wherever the record was found.
std::expected<std::filesystem::path, std::string> earlier_slug_lock_path(
    const std::filesystem::path& store, const std::filesystem::path& canonical_project,
    std::string_view slug);

// The record of this project under the name's earlier slug, in the store's layout or the older
// one (as find_session_record looks there), whose name is exactly that slug; none for a name of
// ASCII alone, whose slug never changed. The error is a digest's that naming its file took.
std::expected<std::optional<EarlierSlugRecord>, std::string> find_earlier_slug_record(
    const std::filesystem::path& store, const std::filesystem::path& canonical_project,
    const std::filesystem::path& given_cwd, std::string_view session_name);

// The store and the project's folder of a record or lock, made owner-only where missing (the
// store's own parents keep the umask's default).
base::FsResult<void> create_session_dirs(const std::filesystem::path& file_in_store);

// Stores the session's token and its running totals (none: not known): written whole under a
// name unique to this writer, then renamed over the file; directories owner-only, the file 0600.
// The session keeps the origin of its stored record; a new one the origin of the turn that
// opened it (`opened_on`). A slug of the name whose digest fails is an error, and nothing is
// written.
base::FsResult<void> write_session_record(const std::filesystem::path& path,
                                          const std::filesystem::path& project_dir,
                                          const std::string& identity,
                                          const std::string& session_name, const std::string& token,
                                          const std::optional<SessionRecord>& stored,
                                          const std::optional<Usage>& usage_totals = std::nullopt,
                                          SessionOrigin opened_on = SessionOrigin::headless);

// The same for a session whose files were named before its turn (`files.record` the path): the
// slug made then is written, so a turn that ran and was paid for never fails to be kept on a
// digest taken again after it.
base::FsResult<void> write_session_record(const SessionFiles& files,
                                          const std::filesystem::path& project_dir,
                                          const std::string& identity,
                                          const std::string& session_name, const std::string& token,
                                          const std::optional<SessionRecord>& stored,
                                          const std::optional<Usage>& usage_totals,
                                          SessionOrigin opened_on);

}  // namespace bridlewick
