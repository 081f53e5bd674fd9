#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/fs/os_error.hpp"

namespace base {

// Creates one directory whose permission bits are exactly `mode`, whatever the umask: for
// private directories (0700), which must not depend on how loose the caller's umask is.
// Returns true when it was created, false when a directory was already there (its mode is
// left alone); anything else in its place is an error (EEXIST).
FsResult<bool> create_dir_with_mode(const std::filesystem::path& path, mode_t mode);

// Creates the directory and its missing parents, every new one with permission bits 0777
// before the umask, as any tool creating a path would. An existing directory is fine.
FsResult<void> create_dirs(const std::filesystem::path& path);

// Creates the directory with exactly `mode` (as create_dir_with_mode) and its missing parents
// with 0777 before the umask: the parents are shared ground (a home's `.local`, say), never as
// private as the directory, and never looser than the user's umask allows.
FsResult<void> create_dirs_with_mode(const std::filesystem::path& path, mode_t mode);

// Removes a file or a directory tree; a symbolic link is removed as a link. A missing path
// is no error.
FsResult<void> remove_tree(const std::filesystem::path& path);

}  // namespace base
