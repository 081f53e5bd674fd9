// The rule of what a turn owns, applied over one look at the process table.
#include "base/proc/turn_ownership.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/fs/file_read.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/text/ascii.hpp"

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
    const bool ended = links->state == 'Z' || links->state == 'X';
    if (links->session == pid) groups.leaders_.push_back({pid, {*start, ended}});
    // Only this user's processes are any turn's of this user's to end.
    if (proc_root == "/proc" && process_user(pid) != own_user) continue;
    groups.entries_.push_back({{pid, *start}, links->group, links->session, ended});
  }
  std::sort(groups.entries_.begin(), groups.entries_.end(),
            [](const Entry& a, const Entry& b) { return a.process < b.process; });
  std::sort(groups.leaders_.begin(), groups.leaders_.end(),
            [](const Leader& a, const Leader& b) { return a.pid < b.pid; });
  groups.boot_ = read_boot_id(proc_root);
  groups.pid_namespace_ = read_pid_namespace(proc_root);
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

const ProcessGroups::Entry* ProcessGroups::find(const FoundProcess& process) const {
  const auto it = std::lower_bound(
      entries_.begin(), entries_.end(), process,
      [](const Entry& entry, const FoundProcess& p) { return entry.process < p; });
  return it == entries_.end() || it->process != process ? nullptr : &*it;
}

std::optional<pid_t> ProcessGroups::group_of(const FoundProcess& process) const {
  const Entry* entry = find(process);
  return entry != nullptr ? std::optional(entry->group) : std::nullopt;
}

std::optional<pid_t> ProcessGroups::session_of(const FoundProcess& process) const {
  const Entry* entry = find(process);
  return entry != nullptr ? std::optional(entry->session) : std::nullopt;
}

std::optional<ProcessGroups::SessionLeader> ProcessGroups::session_leader(pid_t session) const {
  const auto it = std::lower_bound(
      leaders_.begin(), leaders_.end(), session,
      [](const Leader& leader, pid_t id) { return leader.pid < id; });
  if (it == leaders_.end() || it->pid != session) return std::nullopt;
  return it->leader;
}

bool ProcessGroups::session_held_since(pid_t session, std::uint64_t ticks) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.session == session && entry.process.start_time <= ticks;
  });
}

std::optional<bool> ProcessGroups::ended(const FoundProcess& process) const {
  const Entry* entry = find(process);
  return entry != nullptr ? std::optional(entry->ended) : std::nullopt;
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

std::string recorded_group_text(const RecordedGroup& group) {
  std::string text = fmt::format("{}.{}", group.leader.pid, group.leader.start_time);
  // The leader-only form is written by nothing now, and read back as it was.
  if (group.session && group.seen) {
    text += fmt::format(".{}.{}", *group.session, *group.seen);
    if (group.writer_leads) text += ".led";
    if (group.over) text += ".over";
  }
  // Last, after a mark no older form holds: those read back as they always did.
  if (group.boot) text += "@" + *group.boot;
  if (group.pid_namespace) text += fmt::format("#{}", *group.pid_namespace);
  return text;
}

std::optional<RecordedGroup> parse_recorded_group(std::string_view text) {
  std::optional<std::uint64_t> pid_namespace;
  if (const std::size_t hash = text.find('#'); hash != text.npos) {
    const std::string_view number = text.substr(hash + 1);
    if (number.empty() || number.size() > 19 ||
        number.find_first_not_of("0123456789") != number.npos) {
      return std::nullopt;
    }
    pid_namespace = parse_plus_decimal_u64(number);
    if (!pid_namespace) return std::nullopt;
    text = text.substr(0, hash);
  }
  std::optional<std::string> boot;
  if (const std::size_t at = text.find('@'); at != text.npos) {
    const std::string_view id = text.substr(at + 1);
    if (!is_boot_id(id)) return std::nullopt;
    boot = std::string(id);
    text = text.substr(0, at);
  }
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t dot = std::min(text.find('.', at), text.size());
    parts.push_back(text.substr(at, dot - at));
    at = dot + 1;
  }
  const bool over = parts.size() >= 5 && parts.back() == "over";
  if (over) parts.pop_back();
  const bool writer_leads = parts.size() == 5 && parts.back() == "led";
  if (writer_leads) parts.pop_back();
  if (parts.size() != 2 && parts.size() != 4) return std::nullopt;
  // Digits only: the reader takes no sign, blank or other spelling of a number.
  for (const std::string_view part : parts) {
    if (part.empty() || part.size() > 19 || part.find_first_not_of("0123456789") != part.npos) {
      return std::nullopt;
    }
  }
  const auto pid = parse_pid(parts[0]);
  const auto start = parse_plus_decimal_u64(parts[1]);
  if (!pid || *pid < 1 || !start) return std::nullopt;
  RecordedGroup group{{*pid, *start}, std::nullopt, std::nullopt, over, std::move(boot),
                      pid_namespace, writer_leads};
  if (parts.size() == 4) {
    const auto session = parse_pid(parts[2]);
    group.seen = parse_plus_decimal_u64(parts[3]);
    // Session 0 is a real reading: the session's leader is outside this pid namespace.
    if (!session || *session < 0 || !group.seen) return std::nullopt;
    group.session = *session;
  }
  return group;
}

std::optional<RecordedGroup> record_started_group(pid_t leader) {
  const auto start = read_process_start_time(leader);
  // 0 when the session's leader is outside this pid namespace (a container's processes, or
  // ones its init started without a session of their own): still what every member shares.
  const pid_t session = ::getsid(leader);
  const auto now = boot_ticks_now();
  if (!start || session < 0 || !now) return std::nullopt;
  // Where the boot cannot be read (a sandbox without the proc file) the record goes without it
  // rather than not at all, and is read as the records of earlier versions are: the turn's group
  // is still found there, as it was before boots were told apart.
  return RecordedGroup{{leader, *start}, session, std::max(*now, *start), false, this_boot_id(),
                       this_pid_namespace(), session == ::getpid()};
}

bool refresh_recorded_group(RecordedGroup& group) {
  // A leader of the same number and start in another boot is another process.
  const auto boot = this_boot_id();
  if (group.boot && boot && *group.boot != *boot) return false;
  // The clock first: a leader found after it held its number at that moment.
  const auto now = boot_ticks_now();
  if (!now || read_process_start_time(group.leader.pid) != group.leader.start_time) return false;
  group.seen = std::max(*now, group.seen.value_or(0));
  return true;
}

void close_recorded_group(RecordedGroup& group) {
  (void)refresh_recorded_group(group);
  group.over = true;
}

namespace {

// What one look says of a recorded group: the tool's, another's, or neither proved.
enum class GroupProof { tools, not_tools, undecided };

// Whether nothing but the turn's own can have made a group of the session's number after `seen`:
// the session is provably the one the record names, and every process of it descends from the
// record's writer (it led the session) or from this process (it leads it).
GroupProof prove_session_only_the_turns(const RecordedGroup& recorded,
                                        const ProcessGroups& groups) {
  const pid_t session = *recorded.session;
  const std::uint64_t seen = *recorded.seen;
  // A session numbered 0 has its leader out of sight (outside this pid namespace), where it may
  // well run and start groups.
  if (session == 0) return GroupProof::undecided;
  bool same_session = false;
  if (const auto leader = groups.session_leader(session)) {
    // A session's number is free again only once the session has emptied: a leader that started
    // after `seen` leads a later session of that number, whose groups are none of the turn's.
    if (leader->start_time > seen) return GroupProof::not_tools;
    same_session = true;
  } else {
    // A later session of the number has no leader either once its own has gone: only a process
    // in it since `seen` says that it never emptied.
    same_session = groups.session_held_since(session, seen);
  }
  if (!same_session) return GroupProof::undecided;
  // Any process of the session may have started a group of that number since (a job of its
  // shell, a `timeout`, a script's own group), its leader gone or not: only a session whose every
  // process descends from one of ours proves the group the turn's.
  return recorded.writer_leads || session == ::getpid() ? GroupProof::tools
                                                        : GroupProof::undecided;
}

GroupProof prove_recorded_group(const RecordedGroup& recorded, const ProcessGroups& groups,
                                const std::vector<FoundProcess>& marked) {
  // Ids, sessions and ticks all start again at a reboot, and ids and sessions in every pid
  // namespace: a record of another boot or namespace names nothing that runs here by number, the
  // leader's number and start time included. Where either side cannot be told the record is read
  // as one without it was.
  if (recorded.boot && groups.boot() && *recorded.boot != *groups.boot()) {
    return GroupProof::not_tools;
  }
  if (recorded.pid_namespace && groups.pid_namespace() &&
      *recorded.pid_namespace != *groups.pid_namespace()) {
    return GroupProof::not_tools;
  }
  // While a process holds the number it leads the group of that number: the kernel hands the
  // number to a new process only once the group it named has emptied.
  if (const auto start = groups.start_of(recorded.leader.pid)) {
    return *start == recorded.leader.start_time ? GroupProof::tools : GroupProof::not_tools;
  }
  const std::vector<FoundProcess> members = groups.members(recorded.leader.pid);
  if (members.empty()) return GroupProof::not_tools;
  // Every member of a group is in its session.
  if (recorded.session && groups.session_of(members.front()) != recorded.session) {
    return GroupProof::not_tools;
  }
  // The tool's group holds nothing older than the tool (a later group holds nothing older than
  // its own leader, younger still). An older member that carries the mark is the turn's by the
  // mark alone, and proves nothing of the group.
  std::optional<std::uint64_t> earliest;
  for (const FoundProcess& member : members) {
    if (member.start_time < recorded.leader.start_time) continue;
    if (!earliest || member.start_time < *earliest) earliest = member.start_time;
    if (std::binary_search(marked.begin(), marked.end(), member)) return GroupProof::tools;
  }
  if (!earliest) return GroupProof::not_tools;
  if (recorded.seen && *earliest <= *recorded.seen) return GroupProof::tools;
  if (recorded.over) return GroupProof::not_tools;
  if (!recorded.session || !recorded.seen) return GroupProof::undecided;
  // The turn went on after it was last seen, and its end was never recorded.
  return prove_session_only_the_turns(recorded, groups);
}

void add_members(std::vector<FoundProcess>& into, const ProcessGroups& groups,
                 std::vector<pid_t> group_ids) {
  const pid_t own_group = ::getpgrp();
  std::sort(group_ids.begin(), group_ids.end());
  group_ids.erase(std::unique(group_ids.begin(), group_ids.end()), group_ids.end());
  for (const pid_t group : group_ids) {
    if (group == own_group) continue;
    std::vector<FoundProcess> members = groups.members(group);
    into.insert(into.end(), members.begin(), members.end());
  }
  std::sort(into.begin(), into.end());
}

}  // namespace

OwnedProcesses owned_processes(const ProcessMarks& marks, const ProcessGroups& groups,
                               const TurnOwnership& owner) {
  const std::vector<FoundProcess> marked = marks.within_or_holding(owner.scope, owner.token);
  std::vector<pid_t> proven;
  std::vector<pid_t> undecided;
  for (const RecordedGroup& recorded : owner.tool_groups) {
    switch (prove_recorded_group(recorded, groups, marked)) {
      case GroupProof::tools:
        proven.push_back(recorded.leader.pid);
        break;
      case GroupProof::undecided:
        undecided.push_back(recorded.leader.pid);
        break;
      case GroupProof::not_tools:
        break;
    }
  }
  // A marked process that leads its group proves the group itself.
  if (owner.groups_of_marked_leaders) {
    for (const FoundProcess& process : marked) {
      if (groups.group_of(process) == process.pid) proven.push_back(process.pid);
    }
  }
  std::erase_if(undecided, [&](pid_t group) {
    return std::find(proven.begin(), proven.end(), group) != proven.end();
  });
  OwnedProcesses owned;
  add_members(owned.in_group, groups, std::move(proven));
  add_members(owned.undecided, groups, std::move(undecided));
  const FoundProcess self = this_process();
  for (const FoundProcess& process : marked) {
    if (process == self) continue;
    if (std::binary_search(owned.in_group.begin(), owned.in_group.end(), process)) continue;
    // The marks are read a moment before the groups: a member that was ending then (its group
    // stopped with the tool) may be a zombie, or gone, by the look at the groups, which then
    // lists it in no group. It left nothing running.
    if (groups.ended(process).value_or(!still_running(process))) continue;
    owned.left_group.push_back(process);
  }
  // One process, one word: what the mark or the token proves the turn's is ended and named so,
  // never also left running as undecided (a marked member older than the tool, which proves
  // nothing of its group, is still the turn's).
  std::erase_if(owned.undecided, [&](const FoundProcess& process) {
    return std::binary_search(owned.left_group.begin(), owned.left_group.end(), process);
  });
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
