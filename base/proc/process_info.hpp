#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/unique_fd.hpp"

namespace base {

// The start time of a process in clock ticks since boot, from "/proc/<pid>/stat": the 20th
// field after the last ")" (field 22 of the line; the command name before it may itself hold
// parentheses and blanks). Nothing when the file cannot be read, holds no ")", has fewer
// fields, or the field is not a decimal number (a leading "+" allowed) within 64 bits.
std::optional<uint64_t> read_process_start_time(pid_t pid);

// The same parse over the text of a stat file.
std::optional<uint64_t> parse_stat_start_time(std::string_view stat_text);

// What "/proc/<pid>/stat" tells of a process that has an entry there: its state letter (the first
// field after the last ")": 'R', 'S', ..., 'Z' for a zombie) and its start time. A zombie has
// ended: it holds no file and no lock any more, only its id until its parent reaps it.
struct ProcessStat {
  char state = 0;
  uint64_t start_time = 0;

  bool ended() const { return state == 'Z' || state == 'X'; }
  bool operator==(const ProcessStat&) const = default;
};

// Nothing when the file cannot be read or does not parse as for read_process_start_time.
std::optional<ProcessStat> read_process_stat(pid_t pid);
std::optional<ProcessStat> parse_process_stat(std::string_view stat_text);

// The clock ticks since boot now, on the clock a process's start time is read in (the 22nd field
// of its stat line): a process that started after this call has a start time at or above it.
// Nothing when the clock cannot be read.
std::optional<uint64_t> boot_ticks_now();

// The kernel's id of this boot ("/proc/sys/kernel/random/boot_id"), which tells this boot from
// every other: clock ticks since boot, process ids and sessions all start again after a reboot,
// so a process's id and start time name it only within its boot. Read once per process (it never
// changes while the process runs). Nothing where it cannot be read (a sandbox without it) or is
// not a boot id.
std::optional<std::string> this_boot_id();

// The boot id under another proc root (`<proc root>/sys/kernel/random/boot_id`), read each time;
// "/proc" gives this_boot_id().
std::optional<std::string> read_boot_id(const std::filesystem::path& proc_root);

// The pid namespace this process runs in, by the inode number the kernel gives it
// ("/proc/self/ns/pid" reads "pid:[4026531836]"): process ids, sessions and groups name processes
// only within their namespace, and containers sharing one boot hand out the same small numbers
// again. Read once per process. Nothing where it cannot be read.
std::optional<std::uint64_t> this_pid_namespace();

// The same under another proc root (the link `<proc root>/self/ns/pid`), read each time; "/proc"
// gives this_pid_namespace().
std::optional<std::uint64_t> read_pid_namespace(const std::filesystem::path& proc_root);

// Whether text is spelled as a boot id is: lowercase hexadecimal digits and dashes, at most 64,
// at least one. Nothing else is taken for one (it is written into records as one word).
bool is_boot_id(std::string_view text);

// Whether a process with this id exists (a zombie counts, as it still holds the id); ids
// below 1 never do.
bool process_alive(pid_t pid);

// A descriptor that refers to one process for as long as it is open (a pidfd), whatever later
// becomes of its id: a signal sent through it reaches that process or nobody. Invalid, with
// errno set, when the process is gone or the kernel has no pidfds (ENOSYS).
UniqueFd open_pidfd(pid_t pid);

// Sends `signal` through a pidfd; false when it was not delivered (errno set).
bool signal_through_pidfd(int pidfd, int signal);

// Sends `signal` through a pidfd queued with `value`, as sigqueue does, so that a handler of the
// receiver that asks for the signal's details reads it; false when it was not delivered.
bool queue_through_pidfd(int pidfd, int signal, int value);

// Whether the process has a handler of its own for `signal` (the "SigCgt" mask of
// /proc/<pid>/status), so that the signal reaches its code rather than its default action;
// nothing when the file cannot be read or holds no such mask.
std::optional<bool> process_catches_signal(pid_t pid, int signal);

// The user the process runs as (the owner of its /proc entry), nothing when it cannot be read.
std::optional<uid_t> process_user(pid_t pid);

}  // namespace base
