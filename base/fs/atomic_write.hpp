#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/fs/os_error.hpp"

namespace base {

struct AtomicWriteOptions {
  mode_t mode = 0644;  // permission bits of the new file, before the umask
  // Appended to the target's file name to name the temporary file beside it. Empty means
  // ".<pid>.<tid>.tmp", unique per writing thread; a caller that is the only writer of a file
  // may give a fixed suffix such as ".staging".
  std::string temp_suffix;
  // When set, the temporary file's own name in the target's directory, used in place of the
  // target's name and suffix: for a target whose name leaves no room for a suffix.
  std::string temp_name;
  bool sync = false;  // fsync the file before the rename and the directory after it
};

// The temporary file's path for a target under these options.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target,
                                       const AtomicWriteOptions& options);

// Writes the bytes whole into a temporary file beside the target, then renames it over the
// target, so a reader sees the old content or the new one, never a part. On failure the
// temporary file is removed and the target is untouched.
FsResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                 const AtomicWriteOptions& options = {});

// Which step of an atomic write failed, for callers whose messages name the temporary file for
// the write and the target for the rename.
struct AtomicWriteFailure {
  bool at_rename = false;  // false: creating or writing the temporary file
  FsError error;
};

// write_file_atomic, telling the failed step apart.
std::expected<void, AtomicWriteFailure> write_file_atomic_staged(
    const std::filesystem::path& target, std::string_view bytes,
    const AtomicWriteOptions& options = {});

// Takes one piece of a file's bytes.
using PieceWriter = std::function<void(std::string_view)>;

// write_file_atomic_staged with the bytes given in pieces, so that a long text need never be held
// whole: `produce` hands them, in order, to the writer it is given, and the file holds their
// concatenation. `produce` runs exactly once whatever becomes of the file (its caller may count
// what it gives); pieces given after a failure are passed over.
std::expected<void, AtomicWriteFailure> write_file_atomic_pieces(
    const std::filesystem::path& target, const std::function<void(const PieceWriter&)>& produce,
    const AtomicWriteOptions& options = {});

// Creates a file where nothing stands (never over an existing file, never through a symbolic
// link in its place), writes the bytes whole and closes it; a file that cannot be written whole
// is removed again. The mode is taken before the umask, or exactly with `exact_mode`.
FsResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                              mode_t mode, bool exact_mode = false);

}  // namespace base
