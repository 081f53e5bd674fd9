#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/unique_fd.hpp"
#include "base/proc/marked_processes.hpp"
#include "base/proc/ownership_marks.hpp"
#include "base/proc/turn_ownership.hpp"
#include "base/proc/streaming_child.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/domain/turn/left_process.hpp"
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
// session it was started in, to the turn: "<driver scope>/<turn number>", the driver's scope
// being "<driver pid>.<driver start ticks>", below the mark of the turn the driver itself runs
// in when it was started by one (a driver an agent runs inside its turn).
inline constexpr std::string_view kTurnMarkVar = base::kTurnMarkVar;

// The part of a turn's mark that names a driver process, for a driver that was not started inside
// another turn: every turn it starts is marked below it.
std::string driver_mark_scope(pid_t pid, std::uint64_t start_ticks);
// This driver's own scope: its pid and start ticks, below the mark it inherited, if any.
std::string own_driver_mark_scope();
// Whether a text can be a turn's mark: digits, "." and "/" only, at most 512 bytes, not empty.
bool is_turn_mark(std::string_view text);

// The processes of a turn, at one look over /proc, as the rule of what a turn owns gives them:
// those still in its tool's group (once the group, as the tie records it, proves to be the tool's),
// and those out of it marked within the turn's mark or holding its token; this process and the
// children it is still starting (forked, their programs not yet executed) left out, every other
// child of it found as any process is (an orphan it adopted as a pid namespace's first process or
// a subreaper); and what a recorded group could not be proven of, as undecided.
base::OwnedProcesses find_turn_processes(const TurnTie& tie);

// What the processes a turn's tool left behind came to: still running (left as they are after a
// turn that ended ok, or not to be ended), and ended by the driver.
struct Leftovers {
  std::vector<LeftProcess> running;
  std::vector<LeftProcess> ended;
};

// Ends the found processes (end_processes, with the grace) and sorts `described`, the ones a user
// is told of, into those ended and those that still run. `tick`, when given, is called on every
// look of the wait.
Leftovers end_and_sort(const std::vector<base::FoundProcess>& found,
                       std::vector<LeftProcess> described, std::chrono::milliseconds grace,
                       const std::function<void()>& tick = {});

// What becomes of what a turn's tool left running: after a turn that ended ok what left the tool's
// group is left to run (a server the agent was asked to start) and what stayed in it is ended,
// after any other ending all of it is ended.
enum class LeftoverRule { keep, end };

// One output line with its terminating newline (or the unterminated tail of the stream), and
// the monotonic instant at which it was read.
struct OutputChunk {
  MonoClock::time_point at;
  std::string bytes;
};

// A spawned harness child owned by the driver, known to the second-signal handler for as long
// as it lives, with what ties its turn's processes to it. Dropping it while the child still runs
// stops it as `finish_child` does (SIGTERM, at most 100 ms, SIGKILL, reap) and kills what its
// turn left.
class LiveProcess {
 public:
  LiveProcess(base::StreamingChild child, TurnTie tie, base::UniqueFd token, TurnWatch* watch,
              base::SpawnHook* hook = nullptr);
  LiveProcess(LiveProcess&& other) noexcept;
  LiveProcess& operator=(LiveProcess&&) = delete;
  ~LiveProcess();

  base::StreamingChild& child() { return *child_; }
  pid_t pid() const { return pid_; }
  base::SignalScope scope() const { return child_->scope(); }
  const TurnTie& tie() const { return tie_; }
  const std::string& mark() const { return tie_.mark; }

  // The turn's tick: the records of until when its tool's group was seen the tool's (the session's
  // holder line, through the watch, and the host's, through its hook's turn_tick) are brought up to
  // now. Called once a slice of every wait of the turn, apart from its stop query (which stops
  // being asked once a stop is up), through the stop's grace and the bound given to what the turn
  // left: should the driver be killed, a process that started in the tool's group before the
  // latest tick is the turn's by that record alone. Nothing once the turn is over.
  void tick();

  // The turn is over: its token is let go and the session's watch told how it ended. Once only.
  void end_turn(TurnOutcome ending);

 private:
  std::optional<base::StreamingChild> child_;
  pid_t pid_ = 0;
  TurnTie tie_;
  base::UniqueFd token_;
  TurnWatch* watch_ = nullptr;
  base::SpawnHook* hook_ = nullptr;
};

enum class StdinMode { Null, Piped };

// The child command of a job: argv split into program and arguments, PWD set from `cwd`, the
// job's pairs laid over it in order and its removals taken out last; stdout and stderr piped.
base::ChildSpec build_child_command(const TurnJob& job, StdinMode stdin_mode);

// Spawns the command in its own process group through the host's hook (told the role "turn",
// not on the judging side); a hook's pre-exec step that moves the child into another group
// makes the driver signal the child alone. The child is tied to a turn of its own (its mark in
// the environment, its token inherited as a descriptor; the session's watch, when given, is told
// before the start), and is killed when the thread that started it ends (a driver killed
// outright leaves no tool running). A child that cannot be started, or that the hook refuses, is
// an error and leaves no process.
std::expected<LiveProcess, base::FsError> spawn_child(base::ChildSpec command,
                                                      base::SpawnHook* hook,
                                                      TurnWatch* watch = nullptr);

// What a finished child left: both texts (invalid UTF-8 replaced).
struct CapturedOutput {
  std::string stdout_text;
  std::string stderr_text;
};

// Lets the child go: with `force` it is stopped (SIGTERM, at most `grace` for it to exit, SIGKILL to
// its group); a tool that exited is given a settle (kLingerAfterExit from its exit) for what it
// left in its group to end by itself, and what is still in the group then is ended (SIGTERM,
// kTermGrace, SIGKILL) and named in `ended`, whatever the rule: a forgotten helper. Then 250 ms
// more of draining, every drained line still reaching the child's line handler. Last, what of the
// turn left the group (a process that started a session of its own, or cleared its environment
// and kept the token, say) is ended as end_processes ends it, or under `keep` left to run; either
// way it is named in the answer. The session's watch is told how the turn ended.
Leftovers release_child(LiveProcess& process, bool force,
                        std::chrono::milliseconds grace = kTermGrace,
                        LeftoverRule rule = LeftoverRule::end);

// `release_child`, then the texts the streaming child captured.
CapturedOutput finish_child(LiveProcess process, bool force);

}  // namespace bridlewick
