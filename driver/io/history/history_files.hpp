#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "driver/domain/history/history_index.hpp"
#include "driver/domain/history/history_line.hpp"
#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"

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

// Appends one entry to its day file in the store's ".index.d".
base::FsResult<void> write_history_index(const std::filesystem::path& store_dir,
                                         const HistoryIndexEntry& entry);

// Appends one line to a private line file, creating it and its directory when missing.
base::FsResult<void> append_private_line(const std::filesystem::path& path, std::string_view line);

}  // namespace bridlewick
