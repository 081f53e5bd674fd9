#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/runstore/record.hpp"
#include "app/verbs/run.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/proc/ownership_marks.hpp"

namespace tessaloom {

// Names, in the detached child's environment, the pipe through which it tells the starting
// process its run id as soon as it has made it: "<fd>.<inode>". Internal to `run --detach`.
inline constexpr std::string_view kDetachIdFdVar = base::kDetachIdFdVar;

// The one line a detached run prints.
struct DetachRecord {
  std::string run_id;
  std::string events_path;
  std::uint32_t pid = 0;
};

// {"run_id":...,"events_path":...,"pid":...} with no blanks and no newline.
std::string write_detach_record(const DetachRecord& record);

// The arguments of the detached child, each as the user typed it: "run", GRAPH, then --task,
// --task-file, --dir, each --label, each --set, --event-filter when given. Never --output or
// --detach.
std::vector<std::string> detached_child_args(const RunArgs& args);

// The record that the detached child started: the newest record not among `before` whose
// recorded run id carries the child's process id as its last part. Another run that started at
// the same moment is never taken for it.
const Record* find_child_record(const std::vector<Record>& records,
                                const std::vector<std::string>& before, pid_t child);

// The detached child's side: the pipe kDetachIdFdVar names, taken out of this process's
// environment and out of `env`, so that nothing the run starts inherits it or its name. Nothing
// when it is not named, or names anything but the starter's pipe.
std::optional<base::UniqueFd> take_detach_id_pipe(EnvSnapshot& env);

// Tells the starter the run id through the pipe (one line) and closes it.
void tell_run_id(base::UniqueFd& pipe, std::string_view run_id);

// `run --detach`: checks the arguments and loads the graph as the run would, starts this program
// again with the run's arguments (its standard input on the null device, or holding the task a
// --task-file gave, which this process read once and the child reads as "/dev/stdin"; its
// standard output on the null device, its standard error read while this process waits, and a
// pipe through which it tells its run id as soon as it has made it), waits up to 10 s for the
// child's record to show the run past its set-up and prints its DetachRecord. A child still
// setting up after that, alive, is printed as started with the id it told; one that has told
// none is left to go on and said on `err` as still setting up, with its pid, and the status is
// kExitStillStarting. A record that shows the run refused before its first member started, and a
// child that ended before its run started, are refused with the child's own reason and as its
// exit status says (2: a refused configuration, else the run's own failure).
AppResult<std::uint32_t> run_detached(const RunArgs& args, const EnvSnapshot& env,
                                      std::ostream& out, std::ostream& err);

}  // namespace tessaloom
