#pragma once

// What a turn owns: the one rule every path that ends, names or keeps a turn's processes asks
// (the end of a turn, a stop, a timeout, the next turn after a dead driver, a run's end, a kill
// from outside, a sweep). A turn's processes are
// - every member of its tool's process group, whatever it cleared (its environment, its
//   descriptors): staying in the group is staying the tool's, once the group has proved to be
//   the one the tool was started in (see RecordedGroup), and
// - of those that left the group (a session or a group of their own), the ones that carry the
//   turn's mark within its scope in their environment or hold its token, a descriptor handed
//   down from the turn.
// The caller's own process and its own process group are never a turn's.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

  // The session of a process as found; nothing when it was not seen.
  std::optional<pid_t> session_of(const FoundProcess& process) const;

  // Whether a process as found had ended by the look (a zombie); nothing when it was not seen.
  std::optional<bool> ended(const FoundProcess& process) const;

  // Whether a process with this id was seen, and with which start time.
  std::optional<std::uint64_t> start_of(pid_t pid) const;

  // The process that holds the session's number, whoever's it is (a login shell, a terminal's):
  // its start time, and whether it has ended (a zombie not yet reaped still holds the number).
  // Nothing when no process holds it. While the leader runs it can start new process groups in
  // the session; once it holds the number, no other session of that number can begin.
  struct SessionLeader {
    std::uint64_t start_time = 0;
    bool ended = false;
  };
  std::optional<SessionLeader> session_leader(pid_t session) const;

  // Whether a process of this user that started at or before `ticks` is in the session: the
  // session then has not emptied since, so it is the one it was at `ticks`.
  bool session_held_since(pid_t session, std::uint64_t ticks) const;

  // The boot the look was taken in (see this_boot_id); nothing where it cannot be told.
  const std::optional<std::string>& boot() const { return boot_; }

  // The pid namespace the look was taken in (see this_pid_namespace); nothing where it cannot be
  // told.
  const std::optional<std::uint64_t>& pid_namespace() const { return pid_namespace_; }

 private:
  struct Entry {
    FoundProcess process;
    pid_t group = 0;
    pid_t session = 0;
    bool ended = false;
  };
  struct Leader {
    pid_t pid = 0;
    SessionLeader leader;
  };
  const Entry* find(const FoundProcess& process) const;
  std::vector<Entry> entries_;   // sorted by id
  std::vector<Leader> leaders_;  // of every user, sorted by id
  std::optional<std::string> boot_;
  std::optional<std::uint64_t> pid_namespace_;
};

// A process group as a turn's tool was started in it, recorded for whoever looks for the turn's
// processes later (the run's end, `cancel --kill`, a stop, a successor, a sweep), when the
// group's number may name another group: once a group has emptied, the kernel may hand its
// number to a new process that leads a group and leaves it (a shell's job whose first command
// ended, a script that backgrounds work and exits), and once a session has emptied, its number
// too. What tells the two apart:
// - the leader as started: while a process holds the number, it is the leader itself (the group
//   is the tool's) or a later process (the tool's group had emptied, and is gone);
// - the session the tool was started in: a group never changes its session;
// - `seen`, the latest moment (clock ticks after boot) the group was known to be the tool's (its
//   leader held the number, or the turn ended), and `over`, whether the turn had ended by then. A
//   group whose leader is gone is the tool's when one of its members started between the
//   leader's start and `seen`: the number was the tool's group's all that while. When all its
//   members started later, a turn that was over by `seen` owns none of them.
// A member that carries the turn's mark or holds its token proves itself the turn's whatever the
// record holds. Short of that, a record whose turn was not over (its writer was killed during it)
// proves a group whose members all started after `seen` only where nothing else can have made a
// group of that number: the session is provably the one the record names (a process that started
// by `seen` still holds its number as its leader, or is still in it: a session's number is handed
// out again only once it has emptied) and no one but the turn's own starts groups in it: its
// leader was the record's writer (`writer_leads`) or is this process, so that every process of it
// descends from one of ours. Any process of a session may start a group in it (a shell's job, a
// `timeout`), so a session whose leader was someone else's (the terminal's shell, gone or not)
// proves nothing, and neither does a session of that number whose leader is gone by itself: it
// may be a later one. A record without the session (written by an earlier version) proves a group
// whose leader is gone only through the turn's mark or token. What proves nothing either way is
// undecided.
// All of that holds within one boot and one pid namespace only: after a reboot process ids,
// sessions and clock ticks start again from small numbers, and so do process ids and sessions in
// each container of one boot, so a group there can match a record written elsewhere in number,
// session and times alike. A record therefore carries the boot and the pid namespace it was
// written in, and one of another boot or namespace proves no group the turn's: nothing of it can
// be told by number here. A record without them (written by an earlier version, or where they
// cannot be told) is read as above.
struct RecordedGroup {
  FoundProcess leader;
  std::optional<pid_t> session;
  std::optional<std::uint64_t> seen;
  bool over = false;
  std::optional<std::string> boot;            // the boot id (see this_boot_id)
  std::optional<std::uint64_t> pid_namespace;  // see this_pid_namespace
  // The writer led the session itself (a detached run): nothing outside it ever ran there.
  bool writer_leads = false;

  bool operator==(const RecordedGroup&) const = default;
};

// The record as text, "<leader pid>.<leader start ticks>.<session>.<seen>", with ".led" when the
// writer led the session, ".over" once the turn has ended, "@<boot id>" after it and
// "#<pid namespace>" last, and read back: the older forms, without the namespace, without the boot
// and "<leader pid>.<leader start ticks>" alone, are read too; anything else is no record.
std::string recorded_group_text(const RecordedGroup& group);
std::optional<RecordedGroup> parse_recorded_group(std::string_view text);

// A group just started by this process, as recorded: its leader, its session (and whether this
// process leads it), seen now, in this boot and pid namespace (without either where it cannot be
// told). Nothing when the leader cannot be read (it has already been reaped).
std::optional<RecordedGroup> record_started_group(pid_t leader);

// Moves `seen` to now while the leader (running, or ended and not yet reaped) still holds its
// number in the boot the record was written in: the group is still the tool's. False, and the
// record as it was, otherwise.
bool refresh_recorded_group(RecordedGroup& group);

// The turn is over: `over` set, `seen` refreshed when the leader still holds its number.
void close_recorded_group(RecordedGroup& group);

// What ties processes to one turn (or to every turn below a scope: a run's, a member's).
struct TurnOwnership {
  // The environment variable that carries the mark, and the scope a mark must lie within.
  std::string variable;
  std::string scope;
  // The turn's token, when it has one; processes started before `started_after` (clock ticks
  // after boot) cannot hold it and are not looked at for it.
  std::optional<InodeId> token;
  std::uint64_t started_after = 0;
  // The process groups the turn's tools were started in, each as recorded: what of a group
  // does not prove it the tool's (see RecordedGroup) is left alone.
  std::vector<RecordedGroup> tool_groups;
  // Whether the group a marked process leads is the turn's as well (for a caller that cannot
  // know the tools' groups otherwise: a tool is started as a marked group leader).
  bool groups_of_marked_leaders = false;
};

// A turn's processes at one look, split by where they are, and what cannot be told either way.
struct OwnedProcesses {
  std::vector<FoundProcess> in_group;    // still in one of the turn's tool groups
  std::vector<FoundProcess> left_group;  // out of them, by the mark or the token
  // In a group of a recorded number that neither proved nor disproved itself the tool's: no
  // caller ends these; each names them as left running. Never one of the turn's: a process is in
  // one list only.
  std::vector<FoundProcess> undecided;

  bool empty() const { return in_group.empty() && left_group.empty(); }
  // The turn's (in_group and left_group), each once, sorted; never the undecided.
  std::vector<FoundProcess> all() const;
};

// The turn's processes among what `marks` and `groups` saw: for callers asking about many turns
// at one look.
OwnedProcesses owned_processes(const ProcessMarks& marks, const ProcessGroups& groups,
                               const TurnOwnership& owner);

// The turn's processes now, read from /proc.
OwnedProcesses find_owned_processes(const TurnOwnership& owner);

}  // namespace base
