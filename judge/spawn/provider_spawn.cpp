// The one way the judging layer starts a provider's child: the host's hook around the start, and
// the record of every child that was started and grouped.
#include "judge/spawn/provider_spawn.hpp"

#include <fmt/format.h>

#include "base/proc/child_process.hpp"

namespace vantorel {

ProviderError spawn_hook_error(const SpawnContext& context, std::string_view step,
                               const base::FsError& error) {
  return ProviderError::provider(context.role,
                                 fmt::format("the installed spawn hook could not {} `{}`: {}", step,
                                             context.program, error.text),
                                 ProviderFailureKind::Spawn);
}

std::expected<base::ChildProcess, ProviderError> spawn_provider_child(
    SpawnState& state, std::string_view role, bool judge_side, base::ChildSpec command,
    const StartFailure& start_failed) {
  const SpawnContext context{std::string(role), command.program, judge_side};
  if (state.hook) {
    if (auto prepared = state.hook->prepare(command, context); !prepared) {
      return std::unexpected(spawn_hook_error(context, "prepare", prepared.error()));
    }
  }
  auto started = base::ChildProcess::spawn(command);
  if (!started) return std::unexpected(start_failed(started.error()));
  base::ChildProcess child = std::move(*started);

  std::optional<std::string> note;
  if (state.hook) {
    auto grouped = state.hook->group(child, context);
    // Returning drops the child, which kills and reaps it unless it was already reaped.
    if (!grouped) return std::unexpected(spawn_hook_error(context, "group", grouped.error()));
    note = std::move(*grouped);
  }
  state.spawned.push_back(SpawnedProcess{context.role, context.program, std::move(note),
                                         std::nullopt, static_cast<std::uint32_t>(child.pid()),
                                         judge_side});
  return child;
}

}  // namespace vantorel
