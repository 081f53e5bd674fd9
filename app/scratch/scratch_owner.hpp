#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_lock.hpp"

namespace tessaloom {

// The file in a run or scratch directory through which its owner holds it: locked (flock) for
// the owner's whole life and holding the owner record "<pid> <start time>\n".
inline constexpr const char* kOwnerLockName = "owner.lock";

// Why a directory could not be claimed: another owner holds it, or its owner file could not be
// made (`cause`, the system's words).
struct OwnerClaimRefusal {
  bool owned_elsewhere = false;
  std::string cause;
};

// Takes the directory open on `dir_fd` for this process: its owner.lock locked for as long as the
// returned lock lives, holding this process's owner record. The record is written and locked
// under a staged name that records its maker (".owner.lock.<pid>.<start time>"), and only then
// put in place as owner.lock, so the directory never has an owner.lock that is unlocked or empty
// while its owner is starting: a sweep that meets the directory in between finds no owner.lock
// and judges the claim by its maker, which still runs. An owner.lock already there (the
// directory is claimed again) is replaced only while its own lock is taken; held elsewhere, the
// claim is refused. `paused` runs once the directory has the owner file under its first name,
// before it is locked, so a test can hold that moment open.
std::expected<base::FileLock, OwnerClaimRefusal> claim_owner_at(
    int dir_fd, const std::function<void()>& paused = {});

// Which file a name led to: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Whether the process that owned a directory is provably gone. Retained carries the reason,
// which names the directory first. A gone owner comes with the owner.lock it was judged by (none
// for a claim that died before its owner.lock took its name).
struct OwnerCheck {
  std::optional<std::string> retained;  // absent: the owner is gone
  std::optional<FileIdentity> lock_file;

  bool owner_gone() const { return !retained.has_value(); }
};

// Decides from `<dir>/owner.lock` whether its owner is gone: retained when the file cannot be
// opened as a regular file, when its lock is held, when the locked file is no longer the
// directory's owner.lock (it was claimed again meanwhile), or when the recorded process still
// runs with the recorded start time; gone otherwise. The file is opened without following a link
// and without blocking, and read (capped) from the descriptor that holds the lock; the lock is
// taken only for the moment of the check. A directory with no owner.lock and nothing in it but a
// claim's staged owner file (a claim killed before its owner file took its name) is judged by the
// maker that file's name records, or, when even that was not made yet, by the process id the
// directory's name ends in; its owner is gone once that maker provably is.
OwnerCheck check_scratch_owner(const std::filesystem::path& dir);

// The same for a directory that is already open; `dir_text` names it in the reasons.
OwnerCheck check_scratch_owner_at(int dir_fd, std::string_view dir_text);

// The same check, but on a gone owner the lock is kept and handed back, so that the caller can
// act on the directory (remove it) while no owner can claim it: the dead owner's owner.lock, or,
// for a claim that died half-way, one this process makes by claiming the directory itself. With
// `judged`, the directory must still be as that earlier check found it (the same owner.lock, or
// still none), else it is retained as claimed during the sweep.
struct HeldOwnerCheck {
  OwnerCheck check;
  base::FileLock lock;  // held only when the owner is gone
};
HeldOwnerCheck check_scratch_owner_held_at(int dir_fd, std::string_view dir_text,
                                           const OwnerCheck* judged = nullptr);

// What the process that an owner record names says of that owner, read from /proc alone.
enum class RecordedOwner {
  Running,   // a live process has the id and the recorded start time
  Ended,     // provably gone: no process has the id here, another process has it now (another
             // start time), or the process is a zombie, which holds no file and no lock any more
  Unproven,  // nothing proves either: not a record, or a start time of 0 (the claim could not
             // read one) or an unreadable /proc entry for a process that exists
};
RecordedOwner recorded_owner_state(std::string_view owner_record);

// Whether the owner of a run directory has ended, as the verbs that look at a run judge it. Its
// owner.lock decides: held means a live owner, wherever it runs (a process seen from another pid
// namespace has no /proc entry here, yet its lock is seen), and free means it has ended (a
// process that ends drops its lock at once, before it is reaped). The lock is only probed, so
// the owner is never disturbed. Only when the lock cannot be probed (the file system has no such
// locks) does the record speak, and then only as a proof (RecordedOwner::Ended). No owner.lock,
// or one that is not a regular file, proves nothing: false.
bool run_owner_gone(const std::filesystem::path& dir);

}  // namespace tessaloom
