#pragma once

// The host's hook around every child a library starts for it, and the one start that calls it.

#include <expected>
#include <optional>
#include <string>

#include "base/fs/os_error.hpp"
#include "base/proc/child_process.hpp"

namespace base {

// What the hook is told about one child: the caller's role word for it ("turn" for a harness
// turn the driver runs; "respond", "judge", "probe", ... for the judging layer's providers), its
// program (the command's first word), and whether it works for the judging side (false for a
// worker's or a harness member's own turn).
struct SpawnContext {
  std::string role;
  std::string program;
  bool judge_side = true;

  bool operator==(const SpawnContext&) const = default;
};

// The host's calls around a child: `prepare` sees the whole command just before the start and
// may add arguments, environment entries and pre-exec steps (its standard streams stay as the
// caller set them); `group` sees the started child (its process id known), and the text it
// returns becomes the child's group note. An error from either refuses the start, and a child
// whose `group` failed is killed and reaped. `stop_requested` is asked again and again while a
// started child runs, by callers that can end it early: true ends the child's work there, its
// group killed (never, unless the host says so). `turn_tick` is called on every tick of a started
// turn's wait (at most a twentieth of a second apart), through its stop's grace and bound too,
// apart from the stop query: a host keeps what it records of the running tool fresh there. One
// object may serve many threads at once (a panel's judges, a fan-out's workers): implementations
// must tolerate concurrent calls.
class SpawnHook {
 public:
  virtual ~SpawnHook() = default;
  virtual FsResult<void> prepare(ChildSpec& command, const SpawnContext& context) = 0;
  virtual FsResult<std::optional<std::string>> group(const ChildProcess& child,
                                                     const SpawnContext& context) = 0;
  virtual bool stop_requested() { return false; }
  virtual void turn_tick() {}
};

// A started child and what the hook's `group` said of it (absent without a hook).
struct HookedChild {
  ChildProcess child;
  std::optional<std::string> group_note;
};

// Which step of a hooked start failed, with the error.
struct HookedStartFailure {
  enum class Step { prepare, start, group };
  Step step;
  FsError error;
};

// Starts `command` with the hook around it (no hook: the plain start). The context's program
// is the command's program as the caller wrote it, before `prepare`.
std::expected<HookedChild, HookedStartFailure> spawn_hooked(ChildSpec command, SpawnHook* hook,
                                                            SpawnContext context);

}  // namespace base
