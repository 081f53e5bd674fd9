// The llmlint kind behind the engine's provider interface.
#pragma once

#include <memory>

#include "judge/llmlint/llmlint_kind.hpp"
#include "judge/provider_base/provider.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

// The running llmlint judge: a verdict or completion decision is one lint run. The host's spawn
// hook is installed when given.
std::unique_ptr<Provider> make_llmlint_provider(LlmlintProvider settings,
                                                std::shared_ptr<SpawnHook> hook);

}  // namespace vantorel
