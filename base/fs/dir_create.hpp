#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/fs/os_error.hpp"

namespace base {

// Creates one directory whose permission bits are exactly `mode`, whatever the umask.
// Returns true when it was created, false when a directory was already there (its mode is
// left alone); anything else in its place is an error (EEXIST).
FsResult<bool> create_dir_with_mode(const std::filesystem::path& path, mode_t mode);

// Creates the directory and its missing parents, each new one with exactly `mode`.
FsResult<void> create_dirs_with_mode(const std::filesystem::path& path, mode_t mode);

// Removes a file or a directory tree; a symbolic link is removed as a link. A missing path
// is no error.
FsResult<void> remove_tree(const std::filesystem::path& path);

}  // namespace base
