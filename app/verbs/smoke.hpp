#pragma once

#include <cstdint>
#include <ostream>

#include "app/cli/verb.hpp"
#include "app/maintenance/smoke_probe.hpp"
#include "app/verbs/maintenance.hpp"

namespace tessaloom {

// `smoke`: prepares a git work tree (the given `--dir`, named absolutely against the current
// directory, or a scratch directory claimed for the verb and kept afterwards), spends one probe
// turn through the harness driver's executable with the retries of `smoke_with_retry`, and prints
// the fall-throughs and the pass. A failure is returned; nothing is printed then.
AppResult<std::uint32_t> run_smoke_command(const EnvSnapshot& env, const SmokeArgs& args,
                                           std::ostream& out,
                                           const SmokePause& pause = pause_monotonic);

VerbResult smoke_verb(const SmokeArgs& args, const VerbContext& context);

}  // namespace tessaloom
