// The hooked start: prepare, start, group, with the failed step named.
#include "base/proc/spawn_hook.hpp"

namespace base {

std::expected<HookedChild, HookedStartFailure> spawn_hooked(ChildSpec command, SpawnHook* hook,
                                                            SpawnContext context) {
  using Step = HookedStartFailure::Step;
  if (hook) {
    if (auto prepared = hook->prepare(command, context); !prepared) {
      return std::unexpected(HookedStartFailure{Step::prepare, std::move(prepared.error())});
    }
  }
  auto started = ChildProcess::spawn(command);
  if (!started) return std::unexpected(HookedStartFailure{Step::start, std::move(started.error())});
  HookedChild out{std::move(*started), std::nullopt};
  if (hook) {
    auto grouped = hook->group(out.child, context);
    // Returning drops the child, which kills and reaps it unless it was already reaped.
    if (!grouped)
      return std::unexpected(HookedStartFailure{Step::group, std::move(grouped.error())});
    out.group_note = std::move(*grouped);
  }
  return out;
}

}  // namespace base
