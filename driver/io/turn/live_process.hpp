#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/proc/child_process.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/domain/turn/bounded_capture.hpp"

namespace bridlewick {

class SpawnHook;

using MonoClock = std::chrono::steady_clock;

// The timers of a child turn: waits in slices, drains alternating between the pipes, the
// grace after an exit before a lingering group is stopped, and SIGTERM's head start on SIGKILL.
inline constexpr auto kWaitSlice = std::chrono::milliseconds(50);
inline constexpr auto kDrainSlice = std::chrono::milliseconds(5);
inline constexpr auto kLingerAfterExit = std::chrono::milliseconds(100);
inline constexpr auto kFinalDrain = std::chrono::milliseconds(250);
inline constexpr auto kTermGrace = std::chrono::milliseconds(100);
inline constexpr std::size_t kPipeReadBlock = 8192;

// One output line with its terminating newline (or the unterminated tail of the stream), and
// the monotonic instant at which the reader thread completed it.
struct OutputChunk {
  MonoClock::time_point at;
  std::string bytes;
};

struct PipeChannel;

// One output pipe as the turn sees it: the receiving end of its reader thread's channel and
// what it keeps of everything received so far (a bounded capture, and each chunk unless an
// observer takes the chunks as they come). `closed` is set once the reader ended and is never
// cleared. Dropping the stream tells the reader to stop at its next send.
class OutputStream {
 public:
  explicit OutputStream(std::shared_ptr<PipeChannel> channel);
  OutputStream(OutputStream&&) noexcept = default;
  OutputStream& operator=(OutputStream&&) noexcept = default;
  ~OutputStream();

  // Makes the reader thread wait while this many bytes wait unreceived, so a slow receiver holds
  // the child back instead of growing the queue. Only for a stream the turn keeps receiving from
  // until it closes or is dropped.
  void limit_queue(std::size_t bytes);

  BoundedCapture capture;
  std::vector<OutputChunk> chunks;
  std::function<void(const OutputChunk&)> observer;
  bool closed = false;

 private:
  friend struct StreamAccess;
  std::shared_ptr<PipeChannel> channel_;
};

// How a child is signalled: its whole process group, or the child alone when a host's pre-exec
// step moved it into a group the driver does not own.
enum class SignalScope { Group, Process };

// A spawned harness child owned by the turn. Dropping it while it still holds the child stops
// the child as kill_child_group does (SIGTERM, at most 100 ms, SIGKILL, reap).
struct LiveProcess {
  OutputStream stdout_stream;
  OutputStream stderr_stream;
  SignalScope scope = SignalScope::Group;
  pid_t pid = 0;
  std::optional<base::ChildProcess> child;

  LiveProcess(OutputStream out, OutputStream err, SignalScope scope, pid_t pid,
              base::ChildProcess child);
  LiveProcess(LiveProcess&& other) noexcept;
  LiveProcess& operator=(LiveProcess&&) = delete;
  ~LiveProcess();
};

enum class StdinMode { Null, Piped };

// The child command of a job: argv split into program and arguments, PWD set from `cwd`, the
// job's pairs laid over it in order and its removals taken out last; stdout and stderr piped.
base::ChildSpec build_child_command(const TurnJob& job, StdinMode stdin_mode);

// Spawns the command in its own process group (the hook's `prepare` may add to it first, its
// `group` sees the child after) and starts one reader thread per output pipe. A child that
// cannot be started, or whose reader threads cannot be, is an error and leaves no process.
std::expected<LiveProcess, OsError> spawn_child(base::ChildSpec command, SpawnHook* hook);

// Starts the thread that writes `bytes` to the child's standard input and then closes it (at
// once for empty bytes). Without a stdin pipe the bytes are discarded. A write error (the child
// closed its end) ends the writing quietly; only a thread that cannot be started is an error,
// and the child's input is then closed.
std::expected<void, OsError> spawn_stdin_writer(LiveProcess& process, std::string bytes);

// The next message of one stream, waiting until the deadline.
struct Received {
  enum class Kind { Chunk, NoneYet, Closed };
  Kind kind = Kind::NoneYet;
  std::string bytes;
};
Received recv_child_output(OutputStream& stream, MonoClock::time_point deadline);

// Receives from both streams in alternating 5 ms slices until the deadline or until both closed.
void drain_child_output(LiveProcess& process, MonoClock::time_point deadline);

struct WaitOutcome {
  enum class Kind { Exited, DeadlinePassed, Cancelled, WaitFailed };
  Kind kind = Kind::WaitFailed;
  int raw_status = 0;  // Exited only
};

// Waits for the child in 50 ms slices against the deadline, the caller's stop flag and the
// process-wide cancellation flag.
WaitOutcome wait_child_slices(LiveProcess& process, std::optional<MonoClock::time_point> deadline,
                              const std::atomic<bool>* stop_flag);

// What a finished child left: both kept texts (invalid UTF-8 replaced), whether the stdout
// text is all the child printed, and the stdout chunks.
struct CapturedOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::vector<OutputChunk> chunks;
  bool stdout_whole = true;
};

// Collects the child's output and lets it go. With `force` the child is stopped at once;
// without, a child whose pipes stay open 100 ms is stopped then; either way 250 ms more of
// draining follow. A child still running when it is let go is killed and reaped.
CapturedOutput finish_child(LiveProcess process, bool force);

enum class KillHow { Group, Process, Immediate };

// Stops and reaps a child: SIGTERM, at most 100 ms for it to exit, SIGKILL (to the whole group
// also when the child exited, so its descendants die), then its stdin closed and the child
// reaped. Errors along the way are ignored.
void kill_child_group(KillHow how, pid_t pid, base::ChildProcess& child);

}  // namespace bridlewick
