#pragma once

// What a turn owns: the one rule every path that ends, names or keeps a turn's processes asks
// (the end of a turn, a stop, a timeout, the next turn after a dead driver, a run's end, a kill
// from outside, a sweep). A turn's processes are
// - every member of its tool's process group, whatever it cleared (its environment, its
//   descriptors): staying in the group is staying the tool's, and
// - of those that left the group (a session or a group of their own), the ones that carry the
//   turn's mark within its scope in their environment or hold its token, a descriptor handed
//   down from the turn.
// The caller's own process and its own process group are never a turn's.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/proc/marked_processes.hpp"
#include "base/proc/process_token.hpp"

namespace base {

// The process group of every process of this program's user at one look: read once and asked
// about any number of groups.
class ProcessGroups {
 public:
  // Processes that cannot be read (other users', ended meanwhile) are passed over.
  static ProcessGroups read(const std::filesystem::path& proc_root = "/proc");

  // The live members of group `group` (its leader included while it runs; a zombie has ended),
  // sorted; never this process.
  std::vector<FoundProcess> members(pid_t group) const;

  // The group of a process as found (same start time); nothing when it was not seen.
  std::optional<pid_t> group_of(const FoundProcess& process) const;

  // Whether a process with this id was seen, and with which start time.
  std::optional<std::uint64_t> start_of(pid_t pid) const;

 private:
  struct Entry {
    FoundProcess process;
    pid_t group = 0;
    bool ended = false;
  };
  std::vector<Entry> entries_;  // sorted by id
};

// What ties processes to one turn (or to every turn below a scope: a run's, a member's).
struct TurnOwnership {
  // The environment variable that carries the mark, and the scope a mark must lie within.
  std::string variable;
  std::string scope;
  // The turn's token, when it has one; processes started before `started_after` (clock ticks
  // after boot) cannot hold it and are not looked at for it.
  std::optional<InodeId> token;
  std::uint64_t started_after = 0;
  // The process groups the turn's tools were started in, each by its leader as started: a group
  // whose id now names a leader started at another time is another group and is left alone.
  std::vector<FoundProcess> tool_groups;
  // Whether the group a marked process leads is the turn's as well (for a caller that cannot
  // know the tools' groups otherwise: a tool is started as a marked group leader).
  bool groups_of_marked_leaders = false;
};

// A turn's processes at one look, split by where they are.
struct OwnedProcesses {
  std::vector<FoundProcess> in_group;    // still in one of the turn's tool groups
  std::vector<FoundProcess> left_group;  // out of them, by the mark or the token

  bool empty() const { return in_group.empty() && left_group.empty(); }
  // Both, each once, sorted.
  std::vector<FoundProcess> all() const;
};

// The turn's processes among what `marks` and `groups` saw: for callers asking about many turns
// at one look.
OwnedProcesses owned_processes(const ProcessMarks& marks, const ProcessGroups& groups,
                               const TurnOwnership& owner);

// The turn's processes now, read from /proc.
OwnedProcesses find_owned_processes(const TurnOwnership& owner);

}  // namespace base
