#pragma once

// Processes as a user is told of them: one form for every line that names a process (its id and
// its command line, escaped), and the sorting of a list by what ending it came to.

#include <cstdint>
#include <string>
#include <vector>

#include "base/proc/marked_processes.hpp"

namespace base {

// A process as a user is told of it: its id and its command line as read_process_command gives it
// (shown, never obeyed), read while it still ran; "?" once nothing of it could be read.
struct NamedProcess {
  std::int32_t pid = 0;
  std::string command;
  bool operator==(const NamedProcess&) const = default;
};

// The command line of a process as it is named: "?" when nothing of it can be read.
std::string process_command_text(pid_t pid);

// The processes, named in order (read before anything is sent to them: an ended one has no
// command left to read).
std::vector<NamedProcess> name_processes(const std::vector<FoundProcess>& processes);

// "4301 (`sleep 300`), 4302 (`python3 -m http.server`)".
std::string named_processes_text(const std::vector<NamedProcess>& processes);

// "1 process", "2 processes".
std::string processes_count_text(std::size_t count);

// What ending named processes came to: those that are gone, and those still there after SIGKILL
// (not this user's to end, say).
struct EndingOfNamed {
  std::vector<NamedProcess> ended;
  std::vector<NamedProcess> still_running;
};

// Sorts `named` by the ending end_processes reported for them.
EndingOfNamed sort_by_ending(std::vector<NamedProcess> named, const EndedProcesses& ending);

// Names the processes, then kills them at once with their groups (kill_processes_and_groups) and
// sorts them by that ending: for what a second look found started by the processes a first look
// found as they were ended, which are given no grace of their own.
EndingOfNamed kill_named_at_once(const std::vector<FoundProcess>& processes);

}  // namespace base
