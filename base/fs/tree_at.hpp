#pragma once

#include <cstdint>

#include "base/fs/os_error.hpp"

namespace base {

// Walks below a directory that is already open, relative to its descriptor and never through a
// symbolic link, so a link planted anywhere below (or a directory swapped for one meanwhile)
// can never lead the walk outside the tree; nor can a directory moved elsewhere while the walk is
// in it, which ends the walk when it steps back up. However deep the tree, a walk holds a few
// descriptors and no stack of calls.

// The summed sizes (the length the file system reports, not the blocks) of every entry below the
// directory that is not itself a directory; a symbolic link counts its own size. Directories that
// cannot be opened or read and entries whose metadata cannot be read (those in a directory that
// can be read but not searched) are skipped, and the walk goes on past them.
std::uint64_t tree_size_at(int dir_fd);

// Removes everything below the directory (not the directory itself). A symbolic link is removed
// as a link, never its target. An empty directory goes even when it cannot be searched (it is
// removed from the one above); one that cannot be searched and is not empty cannot be emptied.
// Stops at the first failure, leaving what was already removed; a directory moved out of the tree
// meanwhile is such a failure. The failure's text begins with the path below the directory where
// it happened ("sub/entry: ...").
FsResult<void> remove_contents_at(int dir_fd);

}  // namespace base
