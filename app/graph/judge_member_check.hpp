#pragma once

#include "app/graph/graph_config.hpp"
#include "app/member_config/member_configs.hpp"
#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/resolve/ref_cache.hpp"
#include "app/run/run_env.hpp"

namespace tessaloom {

// Reads back the judge configuration composed for a two-party member (its `vantorel.yaml` in
// `request.member_dir`) and validates it as the member's engine will when it starts, with the
// `VANTOREL_*` overrides of `view` (what the member's processes see: the graph's `env` over the
// environment) and the member's task laid over it: every refusal of the judging layer's
// validation is a configuration error before anything runs. The judge-side lookups read the
// snapshot's variables.
AppResult<void> check_judge_member_config(const VantorelMember& member,
                                          const MemberConfigRequest& request, RefCache& cache,
                                          const EnvSnapshot& env, const EnvView& view);

// Looks up each command judge's program as the judging layer's command provider will start it:
// one that holds a "/" against the directory the run starts in, any other on the `PATH` of `env`
// (what the members' processes see). A program that is missing or may not be run would fail the
// member's first judging, after its worker has spent a turn; it is refused here, naming the
// judge entry.
AppResult<void> check_judge_commands(const VantorelMember& member, const EnvView& env);

}  // namespace tessaloom
