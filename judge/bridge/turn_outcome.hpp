#pragma once

// The bookkeeping after every read report: a controlled turn's address for its side, and one
// attribution record in the provider's run records.

#include <string>
#include <string_view>
#include <vector>

#include "judge/bridge/turn_report.hpp"

namespace vantorel {

struct BridlewickProvider;

// Records a finished turn's report on the provider: the side's turn control, the posture and the
// run records the conversation reads back after the call.
// "respond" is the worker's side, every other role word the judge side, whose record carries the
// posture the turn ran under. Never fails: an unreadable history file costs only the history
// ids, an unusable socket path only the address.
void record_turn_outcome(BridlewickProvider& provider, std::string_view role,
                         const std::optional<PostureRecord>& posture, const TurnReport& report);

// The texts of the redirects the report's control log says were served during the turn, in
// order.
std::vector<std::string> served_redirections(const bridlewick::RunReport& report);

}  // namespace vantorel
