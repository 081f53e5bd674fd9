// The one way the judging layer starts a provider's child: the host's hook around the start, and
// the record of every child that was started and grouped.
#include "judge/spawn/provider_spawn.hpp"

#include <fmt/format.h>

namespace vantorel {

// Starts a provider's child through base's hooked start and sorts the outcome. A failed start is
// worded by the caller's function, while a failed `prepare` or `group` step gets the hook's
// wording built here. The state's list grows on success alone, so a failed call leaves it as it
// was.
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
  // Built before `command` is moved away below, since the error text and the record still need the
  // program's name.
  const SpawnContext context{std::string(role), command.program, judge_side};
  auto started = base::spawn_hooked(std::move(command), state.hook.get(), context);
  if (!started) {
    using Step = base::HookedStartFailure::Step;
    const base::HookedStartFailure& failed = started.error();
    if (failed.step == Step::start) return std::unexpected(start_failed(failed.error));
    return std::unexpected(spawn_hook_error(
        context, failed.step == Step::prepare ? "prepare" : "group", failed.error));
  }
  // The pid is read here, before the return moves the child out.
  state.spawned.push_back(
      SpawnedProcess{context.role, context.program, std::move(started->group_note), std::nullopt,
                     static_cast<std::uint32_t>(started->child.pid()), judge_side});
  return std::move(started->child);
}

}  // namespace vantorel
