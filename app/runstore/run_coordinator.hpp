#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "app/runstore/run_id.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessaloom {

// How long a verb that stopped a run through its coordinator waits for that process to end: past
// the 20 s after which a signalled run ends itself at once, so that the wait never outlasts a run
// that is still ending on its own.
inline constexpr std::chrono::seconds kCoordinatorStopWait{25};

// The process that runs a run, proven to be that run's own before anything is sent to it: the
// process id its run id ends in, which holds the run directory's owner.lock (the lock's holder
// as the system lists it) and has the start time the lock's record names. `pidfd` refers to
// that very process for as long as it is open, so a signal sent through it never reaches another
// process that took its id meanwhile.
struct RunCoordinator {
  pid_t pid = 0;
  base::UniqueFd pidfd;
};

// The coordinator of the run `run_id` in `run_dir`, or the reason it cannot be proven ("its
// owner.lock is not held: the run's process has ended", "pid 4242 is not the process that holds
// its owner.lock", ...), which names no path.
std::expected<RunCoordinator, std::string> find_run_coordinator(const std::filesystem::path& run_dir,
                                                                const RunId& run_id);

// Sends SIGTERM to the coordinator, which stops its run as Ctrl-C does; the system's words when
// it could not be delivered.
std::expected<void, std::string> terminate_run_coordinator(const RunCoordinator& coordinator);

// The signal that asks a run's coordinator to stop one member of its run, for a store that will
// not take the member's stop file: queued with the member's number, its place (from 1) among the
// record's member names. A real-time signal, so that stops sent at one moment for two members are
// each delivered rather than merged into one. Its default would end the process, so it is sent
// only to a coordinator seen to catch it; a process that once caught it keeps catching it (doing
// nothing once its run is over), so that a stop sent just as its run ends never ends it.
int member_stop_signal();

// Asks the coordinator to stop the member numbered `member_number` as its stop file would: its
// running turn ends through its driver's own stop, and nothing of it starts any more. Refused,
// with nothing sent, when the coordinator does not catch member_stop_signal() (a build of the
// program that takes no member's stop this way); otherwise the system's words when it could not
// be delivered.
std::expected<void, std::string> stop_member_through_coordinator(const RunCoordinator& coordinator,
                                                                 int member_number);

// Waits up to `bound` for the coordinator to end; whether it did.
bool wait_for_run_coordinator(const RunCoordinator& coordinator, std::chrono::milliseconds bound);

}  // namespace tessaloom
