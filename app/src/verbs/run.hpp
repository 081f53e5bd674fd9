#pragma once

#include <cstdint>

#include "app/cli/app_error.hpp"
#include "app/cli/cli_command.hpp"
#include "app/cli/env_snapshot.hpp"
#include "app/run/run_graph.hpp"

namespace tessaloom {

// Steps shared by both forms of `run`, in this order: the task text, the event filter, the
// working directory, the labels, the set overrides (labels are checked first), the run store and
// the harness program. The first failure is returned unchanged.
AppResult<RunInputs> resolve_run_inputs(const RunArgs& args, const EnvSnapshot& env);

// `run` without --detach: runs the graph in this process, streaming its events to standard
// output as NDJSON or, with `--output text`, as rendered text; gives the run's exit code.
AppResult<std::uint32_t> run_streamed(const RunArgs& args, const EnvSnapshot& env);

}  // namespace tessaloom
