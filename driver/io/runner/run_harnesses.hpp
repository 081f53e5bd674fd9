#pragma once

// The harness driver's public run entry: one call is one driver run, from the request to the
// report. The harness member engine, the judging layer and the `bridlewick` executable call it.

#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/runner/run_context.hpp"
#include "driver/domain/runner/run_report.hpp"
#include "driver/domain/runner/run_request.hpp"

namespace base {
class SpawnHook;
}  // namespace base

namespace bridlewick {

// Runs every turn the request asks for and returns when all have ended. A refusal before any
// turn ran is the `DriverError`; a turn that failed is a result in the report and the verdict
// says whether the run failed. Prints nothing on standard output; warnings go to standard error.
// The host's hook, when given, is called around every harness child the run starts (each
// described as role "turn", not on the judging side); a hook that refuses a child makes its
// turn a spawn error.
DriverResult<RunOutcome> run_harnesses(RunRequest request, RunContext context,
                                       base::SpawnHook* spawn_hook = nullptr);

}  // namespace bridlewick
