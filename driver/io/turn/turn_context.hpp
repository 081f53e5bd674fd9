#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/proc/marked_processes.hpp"
#include "base/proc/process_token.hpp"
#include "base/proc/turn_ownership.hpp"

namespace base {
class SpawnHook;
}  // namespace base

namespace bridlewick {

// How long a cancelled tool is given to stop what it started itself and exit: some stop their
// own tools one by one, and a kill before that leaves those running.
inline constexpr auto kCancelGrace = std::chrono::milliseconds(5000);

// What ties the processes of one turn to it: the tool's process group (as recorded: its leader,
// the tool, as started, and its session; none until the tool runs, or when the host's hook moved
// the tool into a group not its own), whose members are the turn's whatever they cleared; and for
// what left the group, the mark every process inherits in its environment (`BRIDLEWICK_TURN`) and
// the token every one that keeps its inherited descriptors holds (none where the kernel has no
// memory files).
struct TurnTie {
  std::string mark;
  std::optional<base::InodeId> token;
  std::optional<base::RecordedGroup> group;

  bool operator==(const TurnTie&) const = default;
};

// How a turn ended, as far as what it left running goes: `ok` keeps what left the tool's group on
// purpose, anything else ends all of it.
enum class TurnOutcome { ok, not_ok };

// Told of each turn of a run that holds a named session: just before its tool starts, again once
// the tool runs (its group known), on every tick of the turn (see LiveProcess::tick) while the
// tool runs and while it is being stopped, and once what the turn left running has been ended or
// left as it is, with how the turn ended. Turns of one session run one at a time.
class TurnWatch {
 public:
  virtual ~TurnWatch() = default;
  virtual void turn_starting(const TurnTie& tie) = 0;
  virtual void turn_tick() {}
  virtual void turn_over(TurnOutcome ending) = 0;
};

// What every run mode and child turn receives from the run: the caller's stop flag (read only
// here) and the host's spawn hook, either of which may be absent; the watch of the named session
// the run holds (none without one); and the grace a cancelled tool gets.
struct TurnContext {
  const std::atomic<bool>* stop_flag = nullptr;
  base::SpawnHook* spawn_hook = nullptr;
  TurnWatch* watch = nullptr;
  std::chrono::milliseconds cancel_grace = kCancelGrace;
};

// Whether the run was asked to stop: its stop flag, the process-wide cancellation flag, or the
// host's own word (the spawn hook's stop_requested).
bool turn_stop_requested(const TurnContext& context);

}  // namespace bridlewick
