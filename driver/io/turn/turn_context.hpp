#pragma once

#include <atomic>
#include <chrono>

namespace base {
class SpawnHook;
}  // namespace base

namespace bridlewick {

// How long a cancelled tool is given to stop what it started itself and exit: some stop their
// own tools one by one, and a kill before that leaves those running.
inline constexpr auto kCancelGrace = std::chrono::milliseconds(5000);

// What every run mode and child turn receives from the run: the caller's stop flag (read only
// here) and the host's spawn hook, either of which may be absent; the descriptor of the named
// session's lock, which every tool of the run inherits (-1: none); and the grace a cancelled
// tool gets.
struct TurnContext {
  const std::atomic<bool>* stop_flag = nullptr;
  base::SpawnHook* spawn_hook = nullptr;
  int session_lock_fd = -1;
  std::chrono::milliseconds cancel_grace = kCancelGrace;
};

}  // namespace bridlewick
