#pragma once

// The harness driver's public run entry: one call is one driver run, from the request to the
// report. The harness member engine, the judging layer and the `bridlewick` executable call it.

#include <functional>

#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/domain/runner/run_context.hpp"
#include "driver/domain/runner/run_report.hpp"
#include "driver/domain/runner/run_request.hpp"

namespace base {
class SpawnHook;
}  // namespace base

namespace bridlewick {

struct FileConfig;

// Runs every turn the request asks for and returns when all have ended. A refusal before any
// turn ran is the `DriverError`; a turn that failed is a result in the report and the verdict
// says whether the run failed. Prints nothing on standard output; warnings go to standard error.
// The host's hook, when given, is called around every harness child the run starts (each
// described as role "turn", not on the judging side); a hook that refuses a child makes its
// turn a spawn error.
DriverResult<RunOutcome> run_harnesses(RunRequest request, RunContext context,
                                       base::SpawnHook* spawn_hook = nullptr);

// What a check of a run's settings may read, and where its warnings go.
struct SettingsCheckOptions {
  // Whether a configuration's schema file named by a relative path is read against the run's
  // folder; where that folder is not known, such a schema counts as set, unread.
  bool read_relative_schema = true;
  WarningSink warn = warn_to_stderr;
  // Whether a named session is held for the run's length, as a run that takes turns holds it; a
  // check holds nothing.
  bool hold_session = false;
  // Asked while a held session is waited for: true gives up the wait.
  std::function<bool()> stop;
};

// What run_harnesses would refuse of `request` over `config` (its layers already folded) before
// any child, history file, session record or control socket exists, by the same checks in the
// same order: the answer schema, the harness selection, and every check of
// validate_run_settings. The request's prompts are taken as it holds them (none: one empty
// prompt); its configuration files are not read.
DriverResult<void> check_run_request(const RunRequest& request, const FileConfig& config,
                                     const SettingsCheckOptions& options = {});

}  // namespace bridlewick
