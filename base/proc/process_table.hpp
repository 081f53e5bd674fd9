#pragma once

// The process table read one process at a time by its id: ids as /proc names them, the links a
// stat line gives (parent, group, session), the command a process runs, and the ending of this
// process's own children's groups when there is no time left to ask.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A stat line is a few hundred bytes; the bound only guards against something odd in its place.
inline constexpr std::size_t kMaxStatBytes = 64 * 1024;

// A process id as /proc names its entries: a whole signed 32-bit decimal number, nothing else
// ("self", "+1", "1x" and the empty text are none).
std::optional<pid_t> parse_pid(std::string_view text);

// The text of "/proc/<pid>/stat"; nothing when it cannot be read.
std::optional<std::string> read_stat_text(pid_t pid);

// What a stat line says of a process's place among the others: its state letter, its parent,
// its process group and its session.
struct StatLinks {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// The links of a stat line (the four fields after the command name's last ")"); nothing when
// the text has fewer or one is not a process id.
std::optional<StatLinks> parse_stat_links(std::string_view stat_text);

// Whether a stat line's process was forked and has executed no program since (the kernel's
// PF_FORKNOEXEC flag, in the flags field after the four links): a child its parent is still
// starting, or a copy of a process that runs on as it (a subshell). Nothing when the text has no
// such field.
std::optional<bool> parse_stat_forked_without_exec(std::string_view stat_text);

// The command line a process runs, as a user reads it: its arguments joined by blanks, cut at
// `max_bytes` (an ellipsis then marks the cut), control and bidirectional characters escaped as
// base::visible_controls escapes them (line feed and tab too), bytes that are not UTF-8 as U+FFFD;
// a process without arguments (a kernel thread, a zombie) gives its name from the stat line in
// brackets, escaped the same way.
// Empty when nothing of it can be read (it has ended, or belongs to another user's namespace).
std::string read_process_command(pid_t pid, std::size_t max_bytes = 200);

// Ends this process's own children at once, with whatever they started: SIGKILL to the process
// group of each child (one that has exited but is not reaped yet included, since what it left
// behind may still run in its group), except this process's own group and a child leading a
// session of its own, which was started to outlive this process. For when there is no time left
// to ask, and marks may not find everything: a child's helper may have dropped its mark. Gives
// the number of groups hit.
std::uint64_t kill_own_child_groups();

}  // namespace base
