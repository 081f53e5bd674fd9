// The on-disk side of a mocked run's backups: the project lock that keeps two mocked runs from
// stripping each other's hooks, and the journal from which the next run puts back the files of
// a run that died before its restore.
#include "driver/io/hooks/restore_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto/sha256.hpp"
#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"

namespace bridlewick {

namespace fs = std::filesystem;
using base::Json;

DriverError mock_hook_wiring(std::string detail) {
  return driver_errors::MockHookWiring{std::move(detail)};
}

namespace {

constexpr std::string_view kJournalFile = "journal.json";

// The index is the position in `MockHookSetup::backups`, so the first entry is kept as "backup-0".
std::string backup_name(std::size_t index) {
  return fmt::format("backup-{}", index);
}

Json path_list(const std::vector<fs::path>& paths) {
  Json list = Json::array();
  for (const fs::path& path : paths) list.push_back(path.string());
  return list;
}

// Puts back what the journal of an unfinished run names, then clears the journal directory.
DriverResult<void> recover(const fs::path& dir, const fs::path& project, const WarningSink& warn) {
  // `open` calls this with the project lock held, so the journal found here belongs to a run that
  // has ended, not to one still at work.
  const fs::path journal = dir / kJournalFile;
  auto text = base::read_file(journal);
  if (!text) {
    // `record` writes its backups before the journal, so a directory without a journal names
    // nothing to put back. It is still cleared, because a leftover "backup-0" would stand in the
    // way of the new run's own file.
    if (text.error().os_error == ENOENT) {
      (void)base::remove_tree(dir);
      return {};
    }
    // Going on here would let the new run snapshot the dead run's hooks as if they were the
    // project's own files.
    return std::unexpected(mock_hook_wiring(
        fmt::format("cannot read the restore journal `{}` of an unfinished mocked run: {}",
                    base::path_text(journal), text.error().text)));
  }
  auto parsed = base::parse_json(*text);
  // The whole journal is loaded into memory before any project file is touched, so one bad entry
  // leaves the project as it was found.
  MockHookSetup setup;
  bool readable = parsed && parsed->is_object();
  if (readable) {
    for (const Json& entry : parsed->value("backups", Json::array())) {
      if (!entry.is_object() || !entry.value("path", Json()).is_string()) {
        readable = false;
        break;
      }
      FileBackup backup{entry["path"].get<std::string>(), std::nullopt};
      // A null name means the file did not exist before the run, so `previous` stays none and the
      // restore deletes the file.
      if (const Json& name = entry.value("backup", Json()); name.is_string()) {
        auto bytes = base::read_file(dir / name.get<std::string>());
        // A named backup that cannot be read must not pass as none, or the restore would delete a
        // project file that had content.
        if (!bytes) {
          readable = false;
          break;
        }
        backup.previous = std::move(*bytes);
      }
      setup.backups.push_back(std::move(backup));
    }
    for (const char* key : {"created_dirs", "temp_settings"}) {
      for (const Json& path : parsed->value(key, Json::array())) {
        // A bad entry here is skipped rather than refused, since no file's earlier content depends
        // on it.
        if (!path.is_string()) continue;
        (std::string_view(key) == "created_dirs" ? setup.created_dirs : setup.temp_settings)
            .push_back(path.get<std::string>());
      }
    }
  }
  // The journal directory is left in place for the repair by hand, so later runs that use the same
  // journal are refused too until it is removed.
  if (!readable) {
    return std::unexpected(mock_hook_wiring(fmt::format(
        "the restore journal `{}` of an unfinished mocked run cannot be read; put the hook files "
        "of `{}` back from its backups by hand and remove it",
        base::path_text(journal), base::path_text(project))));
  }
  warn(fmt::format(
      "bridlewick: warning: restoring the hook files that an unfinished mocked run left in `{}`",
      base::path_text(project)));
  // The journal is cleared after the restore, not before: a crash between the two makes the next
  // run repeat the restore, which writes the same bytes again.
  restore_temp_settings(std::move(setup), warn);
  (void)base::remove_tree(dir);
  return {};
}

}  // namespace

std::optional<fs::path> default_restore_root() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // An empty variable counts as unset; otherwise the result would be a relative path that depends
  // on the working directory.
  if (state != nullptr && *state != '\0') return fs::path(state) / "bridlewick" / "mock-restore";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return fs::path(home) / ".local" / "state" / "bridlewick" / "mock-restore";
  }
  return std::nullopt;
}

DriverResult<RestoreJournal> RestoreJournal::open(const fs::path& project_dir,
                                                  const std::optional<fs::path>& root,
                                                  const WarningSink& warn) {
  const std::string project_text = base::path_text(project_dir);
  // The lock is taken on the directory itself, so no lock file has to be added to the project.
  const int fd = base::retry_on_eintr(
      [&] { return ::open(project_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    return std::unexpected(
        mock_hook_wiring(fmt::format("could not open the project directory `{}`: {}", project_text,
                                     base::os_error_text(errno))));
  }
  auto lock = base::FileLock::try_lock(base::UniqueFd(fd));
  if (!lock) {
    // The attempt does not wait, and a lock held by another run gets its own message because
    // running again later is the cure.
    if (base::FileLock::is_busy(lock.error())) {
      return std::unexpected(mock_hook_wiring(fmt::format(
          "another mocked or spied run is using the hook files of `{}`; run again once it has "
          "ended and restored them",
          project_text)));
    }
    return std::unexpected(mock_hook_wiring(fmt::format(
        "could not lock the project directory `{}`: {}", project_text, lock.error().text)));
  }
  std::optional<fs::path> dir;
  if (root) {
    // The name comes from the path text as passed, so a later run finds this journal only if it
    // spells the project directory the same way.
    const auto digest = base::try_sha256_hex(project_text);
    if (!digest) {
      // The journal keeps the project's hook files safe across a crash: without it, nothing runs.
      return std::unexpected(mock_hook_wiring(fmt::format(
          "could not name the mock restore directory of `{}`: {}", project_text, digest.error())));
    }
    // Half of the 64 hex digits, which is 128 bits, gives each project path its own directory
    // name.
    dir = *root / digest->substr(0, 32);
    if (auto created = base::create_dirs_with_mode(*root, 0700); !created) {
      warn(fmt::format(
          "bridlewick: warning: could not create the mock restore directory `{}`: {}; a crash "
          "during this run would leave the hook files changed",
          base::path_text(*root), created.error().text));
      // With no directory, `record` returns at once and the run relies on its lock and its
      // in-memory backups.
      dir.reset();
    } else {
      std::error_code ec;
      // `close` removes this directory, so finding it means an earlier run did not get that far. A
      // failed recovery ends `open` with its error.
      if (fs::exists(*dir, ec)) BASE_TRY_VOID(recover(*dir, project_dir, warn));
    }
  }
  return RestoreJournal(std::move(*lock), std::move(dir), warn);
}

void RestoreJournal::record(const MockHookSetup& setup) {
  // After one failure later calls do nothing, which is why the run sees a single warning.
  if (!dir_ || failed_) return;
  auto fail = [&](const std::string& cause) {
    failed_ = true;
    warn_(fmt::format(
        "bridlewick: warning: could not keep the mock restore journal in `{}`: {}; a crash "
        "during this run would leave the hook files changed",
        base::path_text(*dir_), cause));
  };
  if (kept_ == 0) {
    if (auto made = base::create_dir_with_mode(*dir_, 0700); !made) return fail(made.error().text);
  }
  Json backups = Json::array();
  for (std::size_t i = 0; i < setup.backups.size(); ++i) {
    const FileBackup& backup = setup.backups[i];
    Json entry = Json::object();
    entry["path"] = backup.path.string();
    entry["backup"] = backup.previous ? Json(backup_name(i)) : Json(nullptr);
    // Only entries from `kept_` on need a file, but the journal lists them all. If a first call
    // had two backups and the next has three, the second call writes just "backup-2" and names all
    // three.
    if (i >= kept_ && backup.previous) {
      if (auto written = base::write_new_file(*dir_ / backup_name(i), *backup.previous, 0600, true);
          !written) {
        return fail(written.error().text);
      }
    }
    backups.push_back(std::move(entry));
  }
  kept_ = setup.backups.size();
  Json journal = Json::object();
  journal["backups"] = std::move(backups);
  journal["created_dirs"] = path_list(setup.created_dirs);
  journal["temp_settings"] = path_list(setup.temp_settings);
  base::AtomicWriteOptions options;
  options.mode = 0600;
  // Written last and replaced atomically, so a crash leaves either the previous journal or the new
  // one, and the backups it names are already on disk.
  if (auto written =
          base::write_file_atomic(*dir_ / kJournalFile, base::to_compact_json(journal), options);
      !written) {
    fail(written.error().text);
  }
}

void RestoreJournal::close() {
  // The journal goes before the lock is released; in the other order, a run starting in between
  // would find it and restore files that are already back.
  if (dir_) (void)base::remove_tree(*dir_);
  // Makes a later `record` do nothing and a second `close` skip the removal.
  dir_.reset();
  lock_.release();
}

}  // namespace bridlewick
