// The rule of what a turn owns, applied over one look at the process table.
#include "base/proc/turn_ownership.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "base/fs/file_read.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"

namespace base {

ProcessGroups ProcessGroups::read(const std::filesystem::path& proc_root) {
  ProcessGroups groups;
  const uid_t own_user = ::geteuid();
  for (const pid_t pid : list_process_ids(proc_root)) {
    const auto stat =
        read_file_limited(proc_root / std::to_string(pid) / "stat", kMaxStatBytes);
    if (!stat) continue;
    const auto links = parse_stat_links(*stat);
    const auto start = parse_stat_start_time(*stat);
    if (!links || !start) continue;
    // Only this user's processes are any turn's of this user's to end.
    if (proc_root == "/proc" && process_user(pid) != own_user) continue;
    const bool ended = links->state == 'Z' || links->state == 'X';
    groups.entries_.push_back({{pid, *start}, links->group, ended});
  }
  std::sort(groups.entries_.begin(), groups.entries_.end(),
            [](const Entry& a, const Entry& b) { return a.process < b.process; });
  return groups;
}

std::vector<FoundProcess> ProcessGroups::members(pid_t group) const {
  std::vector<FoundProcess> found;
  if (group < 1) return found;
  const pid_t own = ::getpid();
  for (const Entry& entry : entries_) {
    if (entry.group == group && !entry.ended && entry.process.pid != own) {
      found.push_back(entry.process);
    }
  }
  return found;
}

std::optional<pid_t> ProcessGroups::group_of(const FoundProcess& process) const {
  const auto it = std::lower_bound(
      entries_.begin(), entries_.end(), process,
      [](const Entry& entry, const FoundProcess& p) { return entry.process < p; });
  if (it == entries_.end() || it->process != process) return std::nullopt;
  return it->group;
}

std::optional<std::uint64_t> ProcessGroups::start_of(pid_t pid) const {
  const auto it = std::lower_bound(
      entries_.begin(), entries_.end(), pid,
      [](const Entry& entry, pid_t id) { return entry.process.pid < id; });
  if (it == entries_.end() || it->process.pid != pid) return std::nullopt;
  return it->process.start_time;
}

std::vector<FoundProcess> OwnedProcesses::all() const {
  std::vector<FoundProcess> both;
  std::set_union(in_group.begin(), in_group.end(), left_group.begin(), left_group.end(),
                 std::back_inserter(both));
  return both;
}

OwnedProcesses owned_processes(const ProcessMarks& marks, const ProcessGroups& groups,
                               const TurnOwnership& owner) {
  const pid_t own_group = ::getpgrp();
  const std::vector<FoundProcess> marked = marks.within_or_holding(owner.scope, owner.token);
  std::vector<pid_t> group_ids;
  for (const FoundProcess& leader : owner.tool_groups) {
    // While any member is left the group's id cannot be handed to a new process, so a leader
    // that is gone leaves its group as it was; a live process under that id started at another
    // time leads some other group.
    const auto start = groups.start_of(leader.pid);
    if (start && *start != leader.start_time) continue;
    group_ids.push_back(leader.pid);
  }
  if (owner.groups_of_marked_leaders) {
    for (const FoundProcess& process : marked) {
      if (groups.group_of(process) == process.pid) group_ids.push_back(process.pid);
    }
  }
  std::sort(group_ids.begin(), group_ids.end());
  group_ids.erase(std::unique(group_ids.begin(), group_ids.end()), group_ids.end());
  OwnedProcesses owned;
  for (const pid_t group : group_ids) {
    if (group == own_group) continue;
    std::vector<FoundProcess> members = groups.members(group);
    owned.in_group.insert(owned.in_group.end(), members.begin(), members.end());
  }
  std::sort(owned.in_group.begin(), owned.in_group.end());
  const FoundProcess self = this_process();
  for (const FoundProcess& process : marked) {
    if (process == self) continue;
    if (std::binary_search(owned.in_group.begin(), owned.in_group.end(), process)) continue;
    owned.left_group.push_back(process);
  }
  return owned;
}

OwnedProcesses find_owned_processes(const TurnOwnership& owner) {
  const ProcessMarks marks =
      owner.token ? ProcessMarks::read_with_held(owner.variable, kTokenLinkPrefix,
                                                 owner.started_after)
                  : ProcessMarks::read(owner.variable);
  return owned_processes(marks, ProcessGroups::read(), owner);
}

}  // namespace base
