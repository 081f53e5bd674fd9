// The running provider tree of a conversation: the built configuration tree with each leaf made
// by its kind's factory and each split made a panel.
#pragma once

#include <expected>
#include <memory>

#include "judge/config/resolved_config.hpp"
#include "judge/error/engine_error.hpp"
#include "judge/provider/provider_factories.hpp"

namespace vantorel {

// Builds the configuration tree (`build_provider`, with the factories' llmlint probe; without a
// probe nothing is probed), then the running providers, the host's hook installed in every
// provider that starts children. A leaf kind without a factory is a configuration error naming
// the kind.
std::expected<std::unique_ptr<Provider>, EngineError> build_running_provider(
    const ResolvedProvider& spec, const ProviderFactories& factories,
    std::shared_ptr<SpawnHook> hook);

// The same over a tree that is already built.
std::expected<std::unique_ptr<Provider>, EngineError> make_running_provider(
    AnyProvider built, const ProviderFactories& factories, const std::shared_ptr<SpawnHook>& hook);

}  // namespace vantorel
