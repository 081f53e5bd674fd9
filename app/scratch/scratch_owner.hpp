#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_lock.hpp"

namespace tessaloom {

// The file in a run or scratch directory through which its owner holds it: locked (flock) for
// the owner's whole life and holding the owner record "<pid> <start time>\n".
inline constexpr const char* kOwnerLockName = "owner.lock";

// Whether the process that owned a directory is provably gone. Retained carries the reason,
// which names the directory first.
struct OwnerCheck {
  std::optional<std::string> retained;  // absent: the owner is gone

  bool owner_gone() const { return !retained.has_value(); }
};

// Decides from `<dir>/owner.lock` whether its owner is gone: retained when the file cannot be
// opened as a regular file, when its lock is held, or when the recorded process still runs with
// the recorded start time; gone otherwise. The file is opened without following a link and
// without blocking, and read (capped) from the descriptor that holds the lock; the lock is taken
// only for the moment of the check.
OwnerCheck check_scratch_owner(const std::filesystem::path& dir);

// The same for a directory that is already open; `dir_text` names it in the reasons.
OwnerCheck check_scratch_owner_at(int dir_fd, std::string_view dir_text);

// The same check, but on a gone owner the lock is kept and handed back, so that the caller can
// act on the directory (remove it) while no owner can claim it.
struct HeldOwnerCheck {
  OwnerCheck check;
  base::FileLock lock;  // held only when the owner is gone
};
HeldOwnerCheck check_scratch_owner_held_at(int dir_fd, std::string_view dir_text);

}  // namespace tessaloom
