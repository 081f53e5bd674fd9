#pragma once

// Who holds a whole-file lock (flock) on a file, for a refusal that must name the holder even
// before the holder has said who it is.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/proc/process_token.hpp"

namespace base {

// The process that holds an exclusive flock on the inode: the one /proc/locks names, when it
// still runs; else the first process of this program's user found holding a descriptor on the
// inode whose /proc/<pid>/fdinfo lists a flock (a holder that inherited the lock from the
// process that took it). Nothing when no holder is found. `proc_root` is for tests.
std::optional<pid_t> find_flock_holder(const InodeId& file,
                                       const std::filesystem::path& proc_root = "/proc");

// The holder of a lock in one line of /proc/locks ("1: FLOCK  ADVISORY  WRITE 4242
// fe:00:10953076 0 EOF"): its process id, when the line is a granted FLOCK on the inode (given
// as major and minor of its device, in hex, and the inode number). A waiter's line ("->") and
// every other line give nothing.
std::optional<pid_t> flock_holder_in_line(std::string_view line, const InodeId& file);

}  // namespace base
