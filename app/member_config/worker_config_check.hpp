#pragma once

#include <optional>
#include <string>

#include "app/member_config/member_configs.hpp"
#include "app/program/app_error.hpp"
#include "app/resolve/ref_cache.hpp"
#include "app/run/run_env.hpp"

namespace tessaloom {

// Loads a worker configuration composed for a member as the harness driver will for the side it
// serves, and refuses before any turn what the driver would refuse when that side's turn starts:
// - the user's own document, and every file its `extends` chain reaches, each read as a layer on
//   its own;
// - the composed copy (`file.path`) with its chain, the environment layer over it that `env` (what
//   the members' turns see) makes and, beneath it, a harness judge's judge-side defaults, folded
//   as the run folds them, then checked by the driver's own check of a run's settings with each
//   request that side's turns make: a harness member's turn as its engine asks for it, a judge
//   member's worker turn with the member's `stream`, a session and `control`, a harness judge's
//   supervisor turn with a session and `control` and its judging turn with neither. A turn with
//   a session is checked as the judging layer runs it: where the driver refuses control or the
//   session, the turn is tried again without it, and only the refusal that ends the turn counts.
// Every refusal names the user's own file (the document `file.reference` names, read against
// `base_dir`) and, where a key decides it, that key's line and column with the line itself:
// "{file}:{line}:{column}: {the driver's words}".
AppResult<void> check_worker_config(const WorkerConfigFile& file,
                                    const std::optional<std::string>& base_dir, RefCache& cache,
                                    const EnvView& env);

}  // namespace tessaloom
