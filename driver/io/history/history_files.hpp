#pragma once

#include <cstdint>
#include <filesystem>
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

// Opens a line file for reading and appending, close-on-exec, creating it owner-only when
// missing. The torn-line repair happens in the same write as the next line.
base::FsResult<base::UniqueFd> open_history_append(const std::filesystem::path& path);

// Where a written line landed: its byte length (newline included) and its offset.
struct LineWritten {
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
};

// Appends one history line in one write on the O_APPEND descriptor (a missing final newline
// of the file goes in front, in the same write). A short write is an error, never completed
// by a second write that could land behind another writer's line.
base::FsResult<LineWritten> write_history_line(int fd, const HistoryLine& line);

// The append descriptors one live turn keeps for its history lines (the session file and the day
// index files), so that each event costs its writes, not the opening and closing of both files
// and the directory checks. A file is opened as open_history_append opens it at its first line
// and again when it was removed or replaced by a rename meanwhile, so every line still lands in
// the file its path names (a file moved elsewhere by name keeps its lines; nothing in the store
// does that). Used by one thread at a time.
class HistoryAppendFiles {
 public:
  // The descriptor for appending to `path`; its parent directory is made first (owner-only) when
  // `make_parent` is set and the file has to be opened.
  base::FsResult<int> descriptor(const std::filesystem::path& path, bool make_parent);

 private:
  std::vector<std::pair<std::filesystem::path, base::UniqueFd>> open_;
};

// Appends one entry to its day file in the store's ".index.d", through the turn's kept
// descriptors when given.
base::FsResult<void> write_history_index(const std::filesystem::path& store_dir,
                                         const HistoryIndexEntry& entry,
                                         HistoryAppendFiles* files = nullptr);

// Appends one line to a private line file, creating it and its directory when missing.
base::FsResult<void> append_private_line(const std::filesystem::path& path, std::string_view line);

}  // namespace bridlewick
