#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/streaming_child.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/io/turn/turn_context.hpp"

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
// How long what a turn left running outside its group is given after SIGTERM.
inline constexpr auto kLeftoverGrace = std::chrono::milliseconds(1000);

// The environment variable that ties every process of a turn, however it left the group or the
// session it was started in, to the turn: "<driver pid>.<driver start ticks>/<turn number>".
inline constexpr std::string_view kTurnMarkVar = "BRIDLEWICK_TURN";

// The part of a turn's mark that names the driver process: every turn it starts is marked below
// it, so what a driver that died left behind is found by it.
std::string driver_mark_scope(pid_t pid, std::uint64_t start_ticks);
std::string own_driver_mark_scope();

// What was found of a turn after its tool was let go: the processes marked with the turn that
// still ran, how many of them were ended, and the ids of those that could not be.
struct Leftovers {
  std::uint64_t found = 0;
  std::vector<pid_t> still_running;
};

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
  LiveProcess(base::StreamingChild child, std::string mark);
  LiveProcess(LiveProcess&& other) noexcept;
  LiveProcess& operator=(LiveProcess&&) = delete;
  ~LiveProcess();

  base::StreamingChild& child() { return *child_; }
  pid_t pid() const { return pid_; }
  base::SignalScope scope() const { return child_->scope(); }
  const std::string& mark() const { return mark_; }

 private:
  std::optional<base::StreamingChild> child_;
  pid_t pid_ = 0;
  std::string mark_;
};

enum class StdinMode { Null, Piped };

// The child command of a job: argv split into program and arguments, PWD set from `cwd`, the
// job's pairs laid over it in order and its removals taken out last; stdout and stderr piped.
base::ChildSpec build_child_command(const TurnJob& job, StdinMode stdin_mode);

// Spawns the command in its own process group through the host's hook (told the role "turn",
// not on the judging side); a hook's pre-exec step that moves the child into another group
// makes the driver signal the child alone. The child is marked with a turn of its own, is
// killed when the thread that started it ends (a driver killed outright leaves no tool
// running), and keeps `inherited_fd` (when not -1) open across its exec, so a lock held through
// it lasts as long as any process of the turn. A child that cannot be started, or that the hook
// refuses, is an error and leaves no process.
std::expected<LiveProcess, base::FsError> spawn_child(base::ChildSpec command,
                                                      base::SpawnHook* hook, int inherited_fd = -1);

// What a finished child left: both texts (invalid UTF-8 replaced).
struct CapturedOutput {
  std::string stdout_text;
  std::string stderr_text;
};

// Lets the child go: with `force`, or while something it left still holds its pipes, it is
// stopped (SIGTERM, at most `grace` for it to exit, SIGKILL to its group); then 250 ms more of
// draining, every drained line still reaching the child's line handler. Last, whatever of the
// turn still runs outside the group (a process that started a session of its own, say) is
// ended as end_processes ends it, and said in the answer.
Leftovers release_child(LiveProcess& process, bool force,
                        std::chrono::milliseconds grace = kTermGrace);

// `release_child`, then the texts the streaming child captured.
CapturedOutput finish_child(LiveProcess process, bool force);

}  // namespace bridlewick
