// The record of what a mocked run changed in a project, and the pure helpers around it: the
// snapshot taken before any hook file is written, the hook command and the one-shot settings.
#include "driver/io/hooks/mock_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/unique_fd.hpp"

#include "base/fs/file_read.hpp"
#include "base/json/json_writer.hpp"

namespace bridlewick {

namespace fs = std::filesystem;

namespace {

// The path's components without empty ones (a doubled or trailing separator).
std::vector<fs::path> components(const fs::path& path) {
  // An empty part is what iterating yields after a trailing separator, so dropping it makes "a/b/"
  // give the same two parts, a and b, as "a/b".
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The first spelling keeps its place and a later equal one is dropped. The order counts, because
// the restore walks the created directories backwards.
void append_unique(std::vector<fs::path>& list, const fs::path& path) {
  const bool listed = std::any_of(list.begin(), list.end(),
                                  [&](const fs::path& held) { return same_path(held, path); });
  if (!listed) list.push_back(path);
}

// A plain write that keeps the file's identity and mode (the restore of a backup).
base::FsResult<void> write_back(const fs::path& path, std::string_view bytes) {
  // Truncating the file in place, rather than renaming a new one over it, is what keeps its inode
  // and mode. O_NOFOLLOW makes the open fail when the last component is a symbolic link. The 0666,
  // less the umask, matters only when the file has vanished since its snapshot.
  const int fd = base::retry_on_eintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  });
  if (fd < 0) return std::unexpected(base::FsError::from_errno(errno));
  base::UniqueFd owned(fd);
  BASE_TRY_VOID(base::write_all(fd, bytes));
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (const int err = owned.close(); err != 0)
    return std::unexpected(base::FsError::from_errno(err));
  return {};
}

}  // namespace

// The comparison is of text alone: links are not resolved, and "a/./b" differs from "a/b".
bool same_path(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

PathSnapshot snapshot_paths(std::span<const fs::path> paths) {
  PathSnapshot snapshot;
  for (const fs::path& path : paths) {
    auto bytes = base::read_file(path);
    snapshot.entries.emplace_back(
        path, bytes ? std::optional<std::string>(std::move(*bytes)) : std::optional<std::string>());
    std::vector<fs::path> missing;
    // Climbs until a directory exists. With only `p` present, `p/x/y/f` collects `p/x/y` and then
    // `p/x`.
    for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      std::error_code ec;
      if (fs::exists(dir, ec)) break;
      missing.push_back(dir);
      // The parent of a root path is the root itself, so without this check the climb would not
      // end there.
      if (dir == dir.parent_path()) break;
    }
    // Walked backwards to list `p/x` before `p/x/y`, the order the restore relies on to remove
    // them innermost first.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      append_unique(snapshot.missing_dirs, *it);
    }
  }
  return snapshot;
}

// Backups are only ever appended, since RestoreJournal::record names their files by position and
// skips those it has already kept.
void merge_snapshot(MockHookSetup& setup, PathSnapshot snapshot) {
  for (auto& [path, previous] : snapshot.entries) {
    setup.backups.push_back(FileBackup{std::move(path), std::move(previous)});
  }
  for (const fs::path& dir : snapshot.missing_dirs) append_unique(setup.created_dirs, dir);
}

std::vector<std::string> mock_wiring_args(const MockHookSetup& setup, std::string_view harness) {
  auto it = setup.hook_args.find(harness);
  return it == setup.hook_args.end() ? std::vector<std::string>() : it->second;
}

std::string format_mock_hook_command(std::string_view executable, std::string_view harness,
                                     const std::optional<std::string>& rules,
                                     const std::optional<std::string>& spy) {
  std::string command(executable);
  command.append(" mock ").append(harness);
  if (rules) command.append(" --rules ").append(*rules);
  if (spy) command.append(" --spy-file ").append(*spy);
  return command;
}

std::string build_claude_hook_settings(std::string_view command) {
  std::string text = R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":)";
  // Supplies the quotes as well as the escapes, as the text around it leaves the value bare.
  base::append_json_string(text, command);
  text += "}]}]}}";
  return text;
}

void restore_temp_settings(MockHookSetup setup, const WarningSink& warn) {
  std::vector<std::pair<fs::path, std::string>> failures;
  for (const FileBackup& backup : setup.backups) {
    // A file that existed but was empty holds an empty string here, not none, so it is written
    // back empty instead of being deleted.
    if (backup.previous) {
      if (auto written = write_back(backup.path, *backup.previous); !written) {
        failures.emplace_back(backup.path, written.error().text);
      }
    } else if (::unlink(backup.path.c_str()) != 0 && errno != ENOENT) {
      failures.emplace_back(backup.path, base::os_error_text(errno));
    }
  }
  // Runs after the files are gone, because rmdir takes only empty directories. One that has gained
  // other content during the run therefore stays, without a warning.
  for (auto it = setup.created_dirs.rbegin(); it != setup.created_dirs.rend(); ++it) {
    (void)::rmdir(it->c_str());
  }
  for (const auto& [path, error] : failures) {
    warn(fmt::format("bridlewick: warning: could not restore `{}` after the mocked run: {}",
                     base::path_text(path), error));
  }
  for (const fs::path& file : setup.temp_settings) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      warn(fmt::format("bridlewick: warning: could not remove temp settings `{}`: {}",
                       base::path_text(file), base::os_error_text(errno)));
    }
  }
}

}  // namespace bridlewick
