// TEMPORARY placeholder for the driver's run entry, so that its callers link before the real
// entry lands; it refuses every run as a run that selects no harness.
#include "driver/io/runner/run_harnesses.hpp"

namespace bridlewick {

DriverResult<RunOutcome> run_harnesses(RunRequest, RunContext, SpawnHook*) {
  return std::unexpected(DriverError(driver_errors::NoHarnessSelected{}));
}

}  // namespace bridlewick
