// The bridlewick kind behind the engine's provider interface.
#pragma once

#include <memory>

#include "judge/bridge/bridge_state.hpp"
#include "judge/provider_base/provider.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

// The running `bridlewick` provider: every role one or more driver turns. The host's spawn hook is
// installed when given.
std::unique_ptr<Provider> make_bridlewick_provider(BridlewickProvider settings,
                                                   std::shared_ptr<SpawnHook> hook);

}  // namespace vantorel
