// The command kind behind the engine's provider interface.
#pragma once

#include <memory>

#include "judge/command/command_kind.hpp"
#include "judge/provider_base/provider.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

// The running command provider: every role one request to the command's child. The host's spawn
// hook is installed when given.
std::unique_ptr<Provider> make_command_provider(CommandProvider settings,
                                                std::shared_ptr<SpawnHook> hook);

}  // namespace vantorel
