#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/runstore/record.hpp"
#include "app/verbs/run.hpp"

namespace tessaloom {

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

// `run --detach`: checks the arguments and loads the graph as the run would, starts this program
// again with the run's arguments (its standard input and output on the null device, its standard
// error read while this process waits), waits up to 10 s for the child's record to show the run
// past its set-up and prints its DetachRecord. A record that shows the run refused before its
// first member started, and a child that ended before its run started, are refused with the
// child's own reason.
AppResult<std::uint32_t> run_detached(const RunArgs& args, const EnvSnapshot& env,
                                      std::ostream& out);

}  // namespace tessaloom
