// How a built provider configuration becomes a running provider of its kind: one factory per
// leaf kind, so that kinds defined elsewhere plug into the tree without the tree knowing them.
#pragma once

#include <functional>
#include <memory>

#include "judge/bridge/bridlewick_role_provider.hpp"
#include "judge/command/command_role_provider.hpp"
#include "judge/llmlint/llmlint_provider.hpp"
#include "judge/llmlint/llmlint_role_provider.hpp"
#include "judge/provider/provider_tree.hpp"
#include "judge/provider_base/provider.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

// Makes the running provider of one kind from its built settings, with the host's spawn hook
// installed (none when the host has none). A driver-backed provider without an executable takes
// "bridlewick" once a hook is installed.
template <class Settings>
using ProviderFactory =
    std::function<std::unique_ptr<Provider>(Settings settings, std::shared_ptr<SpawnHook> hook)>;

// One factory per leaf kind (a split is the panel's own) and the llmlint version probe that
// building runs. A kind left without a factory refuses to build with a configuration error.
struct ProviderFactories {
  ProviderFactory<BridlewickProvider> bridlewick = make_bridlewick_provider;
  ProviderFactory<CommandProvider> command = make_command_provider;
  ProviderFactory<LlmlintProvider> llmlint = make_llmlint_provider;
  LlmlintProbe llmlint_probe = probe_llmlint_version;
};

}  // namespace vantorel
