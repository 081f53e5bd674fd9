#pragma once

#include <atomic>

namespace base {
class SpawnHook;
}  // namespace base

namespace bridlewick {

// What every run mode and child turn receives from the run: the caller's stop flag (read only
// here) and the host's spawn hook; either may be absent.
struct TurnContext {
  const std::atomic<bool>* stop_flag = nullptr;
  base::SpawnHook* spawn_hook = nullptr;
};

}  // namespace bridlewick
