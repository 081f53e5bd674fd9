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

// Whether the owner that `<dir>/owner.lock` records has provably ended, judged from the record
// alone: the lock is never taken, so a reader can neither delay the owner nor stand in the way of
// a claim. True only for a well-formed record (a pid above 0, a start time above 0) whose process
// no longer runs with that start time; a missing or unreadable file, a record that is not one,
// and a record without a start time are no proof, and give false. The owner holds its lock for
// its whole life, so a gone owner means a free lock.
bool recorded_owner_gone(const std::filesystem::path& dir);

}  // namespace tessaloom
