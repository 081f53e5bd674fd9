// The provider kinds as words: the names documents use and the help lines hosts show.
#include "judge/config/provider_kind.hpp"

#include <cstddef>

#include "judge/config/judge_config.hpp"

namespace vantorel {
namespace {

// Finds a kind's name and help line by using the enumeration's number as an index into two
// parallel tables. Both tables must keep the enumeration's order, and a new kind needs a row in
// each.
constexpr std::array<std::string_view, 4> kHelpLines = {
    "Shell out to the `bridlewick` CLI (the default)",
    "A custom command speaking the JSON-lines protocol",
    "Compose a skill-runner with a separate judge / simulated-user backend",
    "A judge whose whole verdict is one `llmlint` run over the worker's tree "
    "(`docs/judges.md`). Judge-side only: valid under `judges:` / `judge:` of a `split`, "
    "refused as the top-level provider, under `skill:`, and as the `--provider` / "
    "`VANTOREL_PROVIDER` override",
};

}  // namespace

std::string_view provider_kind_name(ProviderKind kind) {
  return kProviderKindNames[static_cast<std::size_t>(kind)];
}

// The result holds views into constant arrays, so it stays valid for the whole run and owns
// nothing.
ProviderKindValue provider_kind_possible_value(ProviderKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return ProviderKindValue{kProviderKindNames[index], kHelpLines[index]};
}

}  // namespace vantorel
