#pragma once

#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/graph/graph_config.hpp"
#include "app/member_config/member_configs.hpp"
#include "app/resolve/ref_cache.hpp"

namespace tessaloom {

// Reads back the judge configuration composed for a two-party member (its `vantorel.yaml` in
// `request.member_dir`) and validates it as the member's engine will when it starts, with the
// member's task laid over it: every refusal of the judging layer's validation is a configuration
// error before anything runs. The judge-side lookups read the snapshot's variables.
AppResult<void> check_judge_member_config(const VantorelMember& member,
                                          const MemberConfigRequest& request, RefCache& cache,
                                          const EnvSnapshot& env);

}  // namespace tessaloom
