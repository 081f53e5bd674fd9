#pragma once

// Processes found by a mark in their environment, however they left the process group or the
// session they were started in, and ended without ever hitting a process that merely reused an
// id.

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/process_token.hpp"

namespace base {

// One process: its id together with its start time (clock ticks after boot), so that an id
// reused by an unrelated process is never taken for it.
struct FoundProcess {
  pid_t pid = 0;
  std::uint64_t start_time = 0;

  friend auto operator<=>(const FoundProcess&, const FoundProcess&) = default;
};

// Whether a mark names `scope` or something below it, by whole "/"-separated components: the
// mark equals the scope, or goes on after a "/" (its own or the scope's final one). So
// "/runs/demo-1-2" takes "/runs/demo-1-2/members/a" but never "/runs/demo-1-23".
bool mark_within(std::string_view mark, std::string_view scope);

// The marks of the processes at one look over them: each process whose environment holds the
// variable, with the values it holds, and, when asked for, the tokens it holds open. Read once and
// asked about any number of scopes, so that a caller asking about many (a sweep of a large run
// store) reads each environment once.
class ProcessMarks {
 public:
  // Processes that cannot be read (other users', ended meanwhile) are passed over; an unreadable
  // proc root gives no marks.
  static ProcessMarks read(std::string_view variable,
                           const std::filesystem::path& proc_root = "/proc");

  // The same, and for each process of this program's user other than this one that started at
  // or after `started_after` (clock ticks after boot, as a start time), the inodes of the
  // descriptors it holds whose link text begins with `link_prefix` (a token's, say): a process
  // that cleared its environment is still found by the token it kept. A process started before the
  // token was made cannot hold it, so the bound spares looking at most descriptors of the system.
  // At most 16384 descriptors of a process are looked at.
  static ProcessMarks read_with_held(std::string_view variable, std::string_view link_prefix,
                                     std::uint64_t started_after = 0,
                                     const std::filesystem::path& proc_root = "/proc");

  // The processes marked with a value within `scope`, sorted.
  std::vector<FoundProcess> within(std::string_view scope) const;

  // The processes holding a descriptor on the inode (read_with_held only), sorted.
  std::vector<FoundProcess> holding(const InodeId& inode) const;

  // The processes marked within `scope` or holding `token`, each once, sorted.
  std::vector<FoundProcess> within_or_holding(std::string_view scope,
                                              const std::optional<InodeId>& token) const;

 private:
  struct Marked {
    FoundProcess process;
    std::vector<std::string> values;
    std::vector<InodeId> held;
  };
  std::vector<Marked> marked_;
};

// Every process whose environment holds `variable` with a value within `scope`, sorted: one
// look, as ProcessMarks gives it.
std::vector<FoundProcess> find_marked_processes(std::string_view variable, std::string_view scope,
                                                const std::filesystem::path& proc_root = "/proc");

// Whether one process, as it is now, carries `variable` with a value within `scope` in its
// environment, or holds a descriptor on `inode` whose link text begins with `link_prefix`: for a
// second look at one process a look over all of them found.
bool process_marked_within(pid_t pid, std::string_view variable, std::string_view scope);
bool process_holds(pid_t pid, std::string_view link_prefix, const InodeId& inode);

// The ids of the processes listed under the proc root, in its order; none when it is unreadable.
std::vector<pid_t> list_process_ids(const std::filesystem::path& proc_root = "/proc");

// The first `count` blank-separated fields of a stat text after the command name's closing ")"
// (the state first); fewer when the text has fewer, none without a ")".
std::vector<std::string_view> stat_fields(std::string_view stat_text, std::size_t count);

// The live processes of this program's user in the group led by `group`, the leader left out.
std::vector<FoundProcess> find_group_members(pid_t group);

// What ending a list of processes came to.
struct EndedProcesses {
  std::uint64_t asked = 0;      // sent SIGTERM
  std::uint64_t killed = 0;     // still there when the grace ran out, and sent SIGKILL
  std::vector<pid_t> resisted;  // still there after SIGKILL was sent (not ours to end, say)
};

// Ends the processes: SIGTERM (and SIGCONT, so that a stopped one can act on it) to each still the
// same process of this program's own user, then, as soon as all have gone, `grace` has passed or
// `stop` (when given) asks for it, SIGKILL to those still there. Each is signalled through a pidfd
// opened before it is checked, so an id reused meanwhile is never hit. This process is never
// signalled. Returns at once when the list is empty.
EndedProcesses end_processes(const std::vector<FoundProcess>& processes,
                             std::chrono::milliseconds grace,
                             const std::function<bool()>& stop = {});

// Ends the processes at once, with whatever they started: SIGKILL to the process group of each
// one still the same process of this program's own user (this program's own group excepted),
// then to the process itself. Gives the number hit.
std::uint64_t kill_processes_and_groups(const std::vector<FoundProcess>& processes);

// The processes of `later` (a second look) that `earlier` (sorted) does not hold: started since the
// first look, by one of its processes as it was ended, say (a trap on SIGTERM that forks).
std::vector<FoundProcess> found_since(std::vector<FoundProcess> later,
                                      const std::vector<FoundProcess>& earlier);

// Whether the process is still the one found: same start time, not yet ended (a zombie has).
bool still_running(const FoundProcess& process);

// This process as found: its id and start time (0 when unreadable).
FoundProcess this_process();

}  // namespace base
