#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/child_process.hpp"
#include "base/proc/marked_processes.hpp"
#include "base/proc/ownership_marks.hpp"
#include "base/proc/process_names.hpp"
#include "base/proc/turn_ownership.hpp"
#include "driver/io/turn/turn_context.hpp"

namespace tessaloom {

// The environment variable that ties a child process, and every descendant that inherits it, to
// the scratch directory its work runs under.
inline constexpr std::string_view kScratchDirVar = base::kScratchDirVar;

// One process found under a scratch directory: its id together with its start time, so that an
// id reused by an unrelated process is never taken for it.
using ScratchProcess = base::FoundProcess;

// The text a directory is marked and found by: the path as text (bytes that are not UTF-8
// shown as U+FFFD), with no other normalisation.
std::string scratch_dir_text(const std::filesystem::path& dir);

// Whether a mark names the directory or a directory below it, by whole path components: the mark
// equals the dir text, or continues it after a "/" (its own or the dir text's final one). So
// "/runs/demo-1-2" finds "/runs/demo-1-2/members/a" but never "/runs/demo-1-23".
bool scratch_mark_matches(std::string_view mark, std::string_view dir_text);

// Marks a child's environment ("NAME=value" entries, not yet handed to a child): any inherited
// TESSALOOM_SCRATCH_DIR entry is replaced by one naming the directory.
void mark_scratch_command(const std::filesystem::path& dir, std::vector<std::string>& environment);

// Marks a child command not yet started: its environment gains TESSALOOM_SCRATCH_DIR naming the
// directory, replacing an inherited value and any the command already set.
void mark_scratch_command(const std::filesystem::path& dir, base::ChildSpec& command);

// Marks the command and starts it with the standard streams it was given; the spawn's own error
// is the only failure.
base::FsResult<base::ChildProcess> spawn_in_scratch(const std::filesystem::path& dir,
                                                    base::ChildSpec command);

// The file in a member's directory that records the process group of the latest tool the member
// started, as base::recorded_group_text writes it ("<leader pid>.<leader start ticks>.<session>.
// <seen ticks>", ".led" when the run led that session, ".over" once the turn is over, "@<boot id>"
// and "#<pid namespace>" last): what stays in that group is the member's whatever it cleared, once
// the group proves to be the tool's (never from a record of an earlier boot or another pid
// namespace), and a run's end or a kill from outside reaches it there even after the tool itself is
// gone. Read as a regular file only: anything else in its place (a FIFO, a device, a link, a
// folder) is no record, said once on standard error.
inline constexpr std::string_view kToolGroupFileName = "tool-group";

// Records the process group as the member's latest tool's; a record that cannot be written only
// narrows what a later end reaches, and is said by the caller.
base::FsResult<void> record_tool_group(const std::filesystem::path& member_dir,
                                       const base::RecordedGroup& group);

// What ties processes to a directory's work, as the rule of what a turn owns decides it: the
// processes marked with the directory or one below it, the members of the groups marked
// processes lead (a tool is started as one), and the members of the tool groups the member
// directories at or below it recorded.
base::TurnOwnership scratch_ownership(const std::filesystem::path& dir);

// The marks and the process groups at one look over them: read once, asked about any number of
// directories, so that a caller asking about many (a sweep of a large run store) reads each
// process's environment once, not once per directory.
class ScratchMarks {
 public:
  // Reads every process listed under `proc_root`; processes that cannot be read (other users',
  // ended meanwhile) are passed over, and an unreadable root gives no marks.
  static ScratchMarks read(const std::filesystem::path& proc_root = "/proc");

  // The processes of the directory or one below it by the rule of what a turn owns, sorted by
  // pid then start time.
  std::vector<ScratchProcess> under(std::string_view dir_text) const;

  // The same, with what a recorded tool group could not be proven of (see base::RecordedGroup).
  base::OwnedProcesses owned_under(std::string_view dir_text) const;

 private:
  ScratchMarks(base::ProcessMarks marks, base::ProcessGroups groups)
      : marks_(std::move(marks)), groups_(std::move(groups)) {}
  base::ProcessMarks marks_;
  base::ProcessGroups groups_;
};

// Every process whose environment marks it with the directory or one below it, sorted by pid then
// start time. Processes that cannot be read (other users', ended meanwhile) are passed over;
// an unreadable /proc gives the empty list.
std::vector<ScratchProcess> find_scratch_processes(std::string_view dir_text);

// The same over another proc root (for tests).
std::vector<ScratchProcess> find_scratch_processes_in(const std::filesystem::path& proc_root,
                                                      std::string_view dir_text);

// The user and system CPU time of the marked processes in microseconds, saturating; absent when
// no marked process exists.
std::optional<std::uint64_t> measure_scratch_cpu(const std::filesystem::path& dir);

// (user ticks + system ticks) of one stat text, converted at `ticks_per_second`; nothing when the
// text has no such fields or the rate is outside 1 to 1,000,000.
std::optional<std::uint64_t> stat_cpu_micros(std::string_view stat_text, long ticks_per_second);

// The process group of one stat text: the 3rd field after the last ")"; nothing when the text has
// no such field or it is not a positive process id.
std::optional<pid_t> stat_process_group(std::string_view stat_text);

// How long a stopped tool is given to stop what it started itself and exit: the driver's own
// grace, the same under this program as under the driver alone.
inline constexpr std::chrono::milliseconds kToolStopGrace = bridlewick::kCancelGrace;

// How long a stop waits for a run's or a member's processes to end on their own before it ends
// them at once: the tool's grace, then the time its driver takes to end what the turn left
// behind and to say so in its report.
inline constexpr std::chrono::milliseconds kStopBound = kToolStopGrace + std::chrono::seconds(3);

// How long a liveness condemnation gives a member's processes between SIGTERM and SIGKILL: a
// member condemned for silence or idleness has had its time.
inline constexpr std::chrono::milliseconds kCondemnGrace{200};

// One process found under a scratch directory, as a user is told of it: its id and the command
// it runs, read before anything was sent to it, in the one form every line names a process.
using DescribedProcess = base::NamedProcess;

// What ending a directory's marked processes came to: what was found (the caller left out), how
// the ending went, and what was left running because nothing proves a recorded tool group the
// member's rather than a later group of the same number.
struct EndedScratch {
  std::vector<DescribedProcess> found;
  base::EndedProcesses ended;
  std::vector<DescribedProcess> kept;
};

// Ends the marked processes other than the caller as base::end_processes ends them: SIGTERM to
// each still the same process of this program's own user, then, once all have gone or `grace`
// has passed, SIGKILL to those left. Returns at once when nothing is found.
EndedScratch end_scratch_processes(const std::filesystem::path& dir,
                                   std::chrono::milliseconds grace);

// end_scratch_processes with the condemnation's grace; gives the number of SIGTERMs delivered.
std::uint64_t signal_scratch_processes(const std::filesystem::path& dir);

// Stops a started child that leads its own process group: SIGKILL to the whole group, the child
// reaped, then the marked processes outside the group ended as signal_scratch_processes ends
// them. Gives how many processes other than the child were stopped: the group's other members of
// this program's user, listed before the kill, and each marked process sent SIGTERM after it.
std::uint64_t stop_child_with_scratch(base::ChildProcess& child, const std::filesystem::path& dir);

// Ends the marked processes at once, with whatever they started, as
// base::kill_processes_and_groups ends them (this program's own group excepted), and gives what
// was found, described before the kill, with the number hit. For when there is no time left to
// ask.
struct KilledScratch {
  std::vector<DescribedProcess> found;
  std::uint64_t hit = 0;
  std::vector<DescribedProcess> kept;  // as EndedScratch's
};
KilledScratch kill_scratch_processes_at_once(const std::filesystem::path& dir);

// kill_scratch_processes_at_once without describing anything, giving the number hit.
std::uint64_t kill_scratch_process_groups(const std::filesystem::path& dir);

}  // namespace tessaloom
