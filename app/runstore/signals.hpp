#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/program/app_error.hpp"
#include "app/runstore/record.hpp"
#include "app/runstore/run_id.hpp"
#include "base/fs/os_error.hpp"
#include "base/proc/process_names.hpp"

namespace tessaloom {

// The files through which a run is steered from outside, in `<run directory>/signals`. Only a
// file's existence counts (any content, an empty file or a directory of that name alike); stop
// files are permanent, trigger and reset files are consumed by their one reader.

inline constexpr const char* kSignalsDirName = "signals";
inline constexpr const char* kRunStopFileName = "stop";
inline constexpr const char* kQuiescentFileName = "quiescent";

enum class ScheduleSignal { Trigger, Reset };

// "trigger" or "reset": the file's suffix and its content.
std::string_view schedule_signal_word(ScheduleSignal kind);

// `<run directory>/signals`.
std::filesystem::path signals_dir(const std::filesystem::path& run_dir);

// "{member}.stop", "{member}.trigger", "{member}.reset" inside the signals directory.
std::filesystem::path member_stop_path(const std::filesystem::path& signals,
                                       std::string_view member);
std::filesystem::path schedule_signal_path(const std::filesystem::path& signals,
                                           std::string_view member, ScheduleSignal kind);

// Whether anything stands at the path (a dangling link included).
bool signal_present(const std::filesystem::path& path);

// Whether the run's "stop" or the member's "{member}.stop" exists, or this process stopped the
// run or the member itself (note_run_stopped_here, note_member_stopped_here).
bool stop_requested(const std::filesystem::path& signals, std::string_view member);

// The same for the member whose directory is `<run>/members/<member>`: the run's signals
// directory and the member's name are read off the path. False for a directory without a last
// component.
bool member_stop_requested(const std::filesystem::path& member_dir);

// Whether the run's "quiescent" file exists.
bool quiescent_present(const std::filesystem::path& signals);

// Creates or truncates the file (0666 before the umask) and writes the content in one go.
base::FsResult<void> write_signal_file(const std::filesystem::path& path, std::string_view content);

// Creates the signals directory with any missing parents (0777 before the umask).
base::FsResult<void> ensure_signals_dir(const std::filesystem::path& signals);

// What a `cancel --kill` did to the processes started under a run or a member.
struct ProcessEnding {
  std::uint64_t signalled = 0;  // accepted SIGTERM
  std::uint64_t killed = 0;     // had not ended when the stop's bound ran out, and got SIGKILL
  std::vector<pid_t> resisted;  // still ran after SIGKILL (not this user's to end)
  // Not signalled: in a process group of the number a member's tool had, which nothing tells from
  // a later group of that number.
  std::vector<base::NamedProcess> kept;
};

// Ends the processes marked with the run directory (no member) or with the member's directory
// (`members/<member>`), as `cancel --kill` does: SIGTERM, which is each tool's and each driver's
// own Ctrl-C, then up to kStopBound for them to end (a tool's grace under its driver and the
// driver's time to report), then SIGKILL to those left.
ProcessEnding end_run_processes(const std::filesystem::path& run_dir,
                                const std::optional<std::string>& member);

// "N process(es) signalled", then what was killed or could not be ended, if anything: the part
// of `cancel --kill`'s line that tells what became of the processes.
std::string process_ending_text(const ProcessEnding& ending);

// Records that this process stopped the run in `run_dir` itself (its own Ctrl-C or SIGTERM): from
// then on every look of this process at the run's or a member's stop file (stop_requested,
// member_stop_requested) finds the stop, as it finds the file, so nothing of the run starts in
// this process any more even when the store would not take the file.
void note_run_stopped_here(const std::filesystem::path& run_dir);

// The same for one member of the run in `run_dir`, stopped by this process at the word of a verb
// that could not leave the member's stop file (member_stop_signal()).
void note_member_stopped_here(const std::filesystem::path& run_dir, std::string_view member);

// Records, from a signal handler (it only stores one flag), that this process was told to stop
// the run it runs: from then on every look of this process at a stop file finds the stop, before
// the run's stop is even written. One run at a time per process takes signals this way.
void note_stop_signalled() noexcept;

// Forgets that: the signals' watch is over (or starting afresh).
void clear_stop_signalled() noexcept;

// Writes the run's (no member) or the member's stop file, the signals directory made first. A
// store that will not take it is the store's failure (exit 1): "cannot create {}: {}" (signals
// directory), "cannot write {}: {}" (the stop file).
AppResult<void> write_stop_file(const std::filesystem::path& run_dir,
                                const std::optional<std::string>& member);

// A stop of the whole run that its store would not record, sent to the run's coordinator instead
// as SIGTERM, which stops the run as Ctrl-C does.
struct CoordinatorStop {
  std::string unrecorded;  // why the stop file could not be written
  pid_t pid = 0;
  bool waited = false;  // waited for it to end (with `kill`)
  bool ended = false;   // it ended within kCoordinatorStopWait
};

// What a cancel did: the processes it ended (with `kill`), and the coordinator it stopped when
// the stop file could not be written; or, for a member that had already ended, how it ended (its
// `ended` record), when nothing was written.
struct CancelOutcome {
  ProcessEnding ending;
  std::optional<CoordinatorStop> coordinator;
  std::optional<std::string> member_ended;
};

// Asks the run (no member) or one member to stop by writing its stop file; with `kill`, then ends
// the processes marked with the run directory or the member's directory as end_run_processes
// does. Without `kill` nothing is signalled. A store that will not take the stop of the whole run
// still stops it when its coordinator is proven (find_run_coordinator): SIGTERM goes to that
// process, and with `kill` the run is given up to kCoordinatorStopWait to end before the
// processes left under it are ended; a coordinator still running after that is a failure that
// says so. Otherwise a store that will not take the file is the store's failure (exit 1), as
// write_stop_file words it; with `kill` the processes are ended all the same, and the failure
// says so after its cause, and why the run could not be stopped through its process. A member
// whose end is recorded (its `ended` file) is not asked: nothing is written and `member_ended`
// says how it ended; with `kill` what it left is ended all the same. That look and the stop file's
// write hold the member's end (hold_member_end), so a member whose end the run records meanwhile
// is either found ended or asked before its end was recorded.
AppResult<CancelOutcome> cancel_run(const std::filesystem::path& run_dir,
                                    const std::optional<std::string>& member, bool kill);

// Refuses a trigger or reset that nothing would ever take, naming why: the run has ended (with its
// exit code) or is abandoned, the run or the member was cancelled (its stop file stands, so its
// clock has ended), the member has no schedule, or (for a reset) its schedule is not resettable.
// A record that does not say which members have a schedule lets the signal through.
AppResult<void> check_signal_reader(const Record& record, const std::filesystem::path& run_dir,
                                    std::string_view member, ScheduleSignal kind);

// Loads the run's record, checks the member against it, checks that something will take the
// signal (check_signal_reader) and writes "{member}.trigger" or "{member}.reset" holding that
// word. Refusals: those of loading, of the member check and of check_signal_reader unchanged; a
// store that will not take the file is the store's failure (exit 1): "cannot create {}: {}",
// "cannot write {}: {}".
AppResult<void> write_schedule_signal(const std::filesystem::path& runs_dir, const RunId& run_id,
                                      std::string_view member, ScheduleSignal kind);

}  // namespace tessaloom
