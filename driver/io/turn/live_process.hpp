#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/proc/streaming_child.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/runner/turn_job.hpp"

namespace base {
class SpawnHook;
}  // namespace base

namespace bridlewick {

using MonoClock = std::chrono::steady_clock;

// The timers of a child turn: the grace after an exit before a group that still holds the
// pipes is stopped, the drain after a stop, and SIGTERM's head start on SIGKILL.
inline constexpr auto kLingerAfterExit = std::chrono::milliseconds(100);
inline constexpr auto kFinalDrain = std::chrono::milliseconds(250);
inline constexpr auto kTermGrace = std::chrono::milliseconds(100);

// One output line with its terminating newline (or the unterminated tail of the stream), and
// the monotonic instant at which it was read.
struct OutputChunk {
  MonoClock::time_point at;
  std::string bytes;
};

// A spawned harness child owned by the driver, known to the second-signal handler for as long
// as it lives. Dropping it while the child still runs stops it as `finish_child` does (SIGTERM,
// at most 100 ms, SIGKILL, reap).
class LiveProcess {
 public:
  explicit LiveProcess(base::StreamingChild child);
  LiveProcess(LiveProcess&& other) noexcept;
  LiveProcess& operator=(LiveProcess&&) = delete;
  ~LiveProcess();

  base::StreamingChild& child() { return *child_; }
  pid_t pid() const { return pid_; }
  base::SignalScope scope() const { return child_->scope(); }

 private:
  std::optional<base::StreamingChild> child_;
  pid_t pid_ = 0;
};

enum class StdinMode { Null, Piped };

// The child command of a job: argv split into program and arguments, PWD set from `cwd`, the
// job's pairs laid over it in order and its removals taken out last; stdout and stderr piped.
base::ChildSpec build_child_command(const TurnJob& job, StdinMode stdin_mode);

// Spawns the command in its own process group through the host's hook (told the role "turn",
// not on the judging side); a hook's pre-exec step that moves the child into another group
// makes the driver signal the child alone. A child that cannot be started, or that the hook
// refuses, is an error and leaves no process.
std::expected<LiveProcess, base::FsError> spawn_child(base::ChildSpec command,
                                                      base::SpawnHook* hook);

// What a finished child left: both texts (invalid UTF-8 replaced).
struct CapturedOutput {
  std::string stdout_text;
  std::string stderr_text;
};

// Lets the child go: with `force`, or while something it left still holds its pipes, it is
// stopped (SIGTERM, at most 100 ms, SIGKILL to its group); then 250 ms more of draining, every
// drained line still reaching the child's line handler.
void release_child(LiveProcess& process, bool force);

// `release_child`, then the texts the streaming child captured.
CapturedOutput finish_child(LiveProcess process, bool force);

}  // namespace bridlewick
