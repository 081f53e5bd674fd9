#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event/emitter.hpp"
#include "app/run/engine_outcome.hpp"
#include "app/run/member_engine.hpp"

namespace tessaloom {

// Called with a member's name as soon as that member's outcome has arrived.
using OutcomeCallback = std::function<void(std::string_view member)>;

// Runs one start wave: each member on a detached launch thread of its own, all in parallel. Waits
// until every launch thread has delivered its outcome, each noticed the moment it arrives, and
// gives the outcomes sorted by member name. A member whose thread the system refuses, or whose
// thread throws, ends unstartable ("cannot start this member's engine thread: {}"). A member
// whose own or whose run's stop file stands when its turn to launch comes is not started: it dies
// cancelled. Names without a launch are passed over. A member launched again after firings has
// each launch told to the run's ledger of such ends (`origin` says where the launch came from).
std::vector<OutcomeMessage> spawn_member_launches(const std::vector<std::string>& wave,
                                                  const LaunchContext& context,
                                                  const EventEmitter& run_emitter,
                                                  const OutcomeCallback& on_outcome,
                                                  LaunchOrigin origin);

}  // namespace tessaloom
