#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"
#include "driver/domain/history/history_index.hpp"
#include "driver/domain/history/history_line.hpp"

namespace bridlewick {

// History and session files hold prompts, tool output and resume tokens: owner-only,
// whatever the umask.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// The directory and its missing parents, each new one owner-only.
base::FsResult<void> create_private_dirs(const std::filesystem::path& dir);

// Where a written line landed: its byte length (newline included) and its offset.
struct LineWritten {
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
};

// The append descriptors of the line files one writer appends to (a live turn's session file and
// day index files), so that each line costs its writes, not the opening and closing of the files
// and the directory checks. A file is opened at its first line and again when it was removed or
// replaced by a rename meanwhile, so every line still lands in the file its path names (a file
// moved elsewhere by name keeps its lines; nothing in the store does that). A file that is
// missing is made holding its first line whole, or not made at all: the line is written under a
// temporary name beside it and linked into place, so a write the disk refuses (a full disk, the
// file size limit) leaves no empty file behind for a judge or `history` to take for a record.
// Files are owner-only whatever the umask. Used by one thread at a time.
class HistoryAppendFiles {
 public:
  // Appends `text` (one line) to the file at `path`, in one write on its O_APPEND descriptor; a
  // missing final newline of the file goes in front, in the same write, and a short write is an
  // error, never completed by a second write that could land behind another writer's line. A
  // missing file's parent directory is made first (owner-only) when `make_parent` is set. Gives
  // where the line landed.
  base::FsResult<LineWritten> append(const std::filesystem::path& path, bool make_parent,
                                     std::string_view text);

 private:
  // The kept or newly opened descriptor of the file at `path`; none when no file is there.
  base::FsResult<std::optional<int>> existing(const std::filesystem::path& path);
  int keep(const std::filesystem::path& path, base::UniqueFd fd);

  std::vector<std::pair<std::filesystem::path, base::UniqueFd>> open_;
};

// Appends one history line to the file at `path` through `files`.
base::FsResult<LineWritten> write_history_line(HistoryAppendFiles& files,
                                               const std::filesystem::path& path,
                                               const HistoryLine& line);

// Appends one entry to its day file in the store's ".index.d", through the turn's kept
// descriptors when given.
base::FsResult<void> write_history_index(const std::filesystem::path& store_dir,
                                         const HistoryIndexEntry& entry,
                                         HistoryAppendFiles* files = nullptr);

// Appends one line to a private line file, creating it (holding that line, or not at all) and its
// directory when missing.
base::FsResult<void> append_private_line(const std::filesystem::path& path, std::string_view line);

}  // namespace bridlewick
