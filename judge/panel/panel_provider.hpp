// The split kind behind the provider interface: a skill runner for the worker's side and a
// panel of judges for every judging role.
#pragma once

#include <memory>
#include <vector>

#include "judge/panel/judge_entry.hpp"

namespace vantorel {

// A split provider. Worker-side operations go to `skill_runner` (following nested splits);
// judging roles ask every judge that can serve the role at once, one thread a judge under the
// judge's lock, and combine the answers (`panel_merge.hpp`). Completion decisions leave one
// `JudgeDecisionRecord` per judge until `take_judge_decisions` or `reset`. `judges` is never
// empty. A judge whose call throws or whose thread cannot start fails that call with an error
// naming the judge, after every started thread has been joined.
std::unique_ptr<Provider> make_panel_provider(std::unique_ptr<Provider> skill_runner,
                                              std::vector<JudgeEntry> judges);

}  // namespace vantorel
