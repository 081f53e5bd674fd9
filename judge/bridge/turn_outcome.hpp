#pragma once

// The bookkeeping after every read report: a controlled turn's address for its side, and one
// attribution record in the provider's run records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/bridge/turn_report.hpp"
#include "judge/provider_base/turn_attribution.hpp"

namespace vantorel {

struct BridlewickProvider;

// Records a finished turn's report on the provider: the side's turn control, the posture and the
// run records the conversation reads back after the call.
// "respond" is the worker's side, every other role word the judge side, whose record carries the
// posture the turn ran under. Never fails: an unreadable history file costs only the history
// ids, an unusable socket path only the address.
void record_turn_outcome(BridlewickProvider& provider, std::string_view role,
                         const std::optional<PostureRecord>& posture, const TurnReport& report);

// The failure of a worker's turn (`role` "respond") that did its work on a named session whose
// record the driver could not write (the report says the session was not kept, though the tool
// named its session id): the harness would not continue it, so the judge takes the turn as lost
// and the next one is sent the whole conversation. The caller adds what the driver said of it
// (its standard error, or an in-process run's failure text). None for a judge-side turn, whose
// prompt carries the whole conversation every time, and for a session the report says was kept.
std::optional<ProviderError> session_not_kept(std::string_view role, const TurnReport& turn);

// The texts of the redirects the report's control log says were served during the turn, in
// order.
std::vector<std::string> served_redirections(const bridlewick::RunReport& report);

// Whether the report's control log says an operator's stop (an interrupt without a redirection)
// was served during the turn.
bool served_a_stop(const bridlewick::RunReport& report);

}  // namespace vantorel
