#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"

namespace base {

// What one of the child's standard streams is joined to.
enum class ChildStdio {
  null,     // the null device
  inherit,  // this process's own stream
  pipe,     // a pipe whose other end this process holds
};

// One step run in the child between fork and exec: 0 to go on, else an errno value that fails
// the spawn. It runs in a copy of a possibly multi-threaded process, so it may make only
// async-signal-safe calls (no allocation, no locks, no stdio).
using PreExecStep = std::function<int()>;

// How to start a child. The child inherits this process's environment with `env_add` laid over
// it in order (a later pair with the same name wins, and any pair replaces the inherited value)
// and the names of `env_remove` taken out last. It runs in its own process group, so that
// killing it reaches whatever it started in turn; `pre_exec` steps run after it joined that
// group, in order, and may move it elsewhere.
// With `inherit_env` off, only the variables named in `env_keep` are inherited (each when
// this process has it), for children that must not be steered by whatever the environment
// happens to hold.
struct ChildSpec {
  std::string program;            // looked up on PATH when it holds no "/"
  std::vector<std::string> args;  // the arguments after the program name
  std::vector<std::pair<std::string, std::string>> env_add;
  bool inherit_env = true;
  std::vector<std::string> env_keep;  // read only when `inherit_env` is off
  std::vector<std::string> env_remove;
  std::optional<std::filesystem::path> cwd;  // this process's working directory when absent
  ChildStdio stdin_mode = ChildStdio::null;
  ChildStdio stdout_mode = ChildStdio::pipe;
  ChildStdio stderr_mode = ChildStdio::pipe;
  std::vector<PreExecStep> pre_exec;
  // Lead a session of its own (and so a process group) instead of only a process group: for
  // servers meant to outlive this process and ignore its terminal's signals.
  bool new_session = false;
  // Start the child as no work's, for a process that serves beyond the work that started it (a
  // pooled server other runs lease): it leads a session of its own, every ownership mark
  // (base/proc/ownership_marks.hpp) leaves its environment, and it inherits no descriptor above
  // the standard streams, whether or not it was close-on-exec here (a turn's token is not). So no
  // clean-up of the work that started it, which finds processes by group, mark or token, reaches
  // it. `pre_exec` steps run after the descriptors were let go, and may keep one on purpose.
  bool unowned = false;
  // How long the start waits for the child's exec; none waits until it has executed its program
  // or failed to. For a caller that must not be held without bound by an exec that hangs (a
  // program on a network share that stopped answering): a child still before its exec once the
  // bound is over is given as started, and should its exec then fail, it ends with status 127.
  std::optional<std::chrono::milliseconds> exec_wait;
};

// How a child ended: its exit code when it exited, else the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool exited_with(int value) const { return code && *code == value; }
  bool operator==(const ExitStatus&) const = default;
};

// The exit code or the ending signal of a raw wait status.
ExitStatus decode_wait_status(int raw_status);

// A signal as a user reads it: its number and, when the platform names it, its name ("9
// (SIGKILL)"); real-time signals have only their number.
std::string signal_text(int signal);

// A started child. Dropping it before it was reaped kills its whole process group (SIGKILL)
// and reaps it, so no child outlives its owner by accident or lingers as a zombie.
class ChildProcess {
 public:
  // Starts the child and returns once it has executed its program or failed to (or once the
  // spec's `exec_wait` is over). A program that
  // cannot be started (not found, not executable, a script whose interpreter is missing, a
  // working directory that does not exist, a failed pre-exec step) is refused with the
  // system's error, and the failed child is reaped.
  static FsResult<ChildProcess> spawn(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The raw wait status once the child was reaped by wait() or wait_for(); none before.
  std::optional<int> raw_status() const { return raw_status_; }

  // This process's ends of the pipes asked for; invalid for streams that are not piped. Taking
  // one hands its ownership to the caller (closing stdin signals end of input).
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Waits for the child to end and reaps it.
  FsResult<ExitStatus> wait();
  // Waits at most `timeout` (through the child's pidfd where the kernel has one); nothing when
  // the child is still running then.
  FsResult<std::optional<ExitStatus>> wait_for(std::chrono::nanoseconds timeout);

  // A descriptor that polls readable once the child has ended, for waiting on it among other
  // descriptors; -1 when the kernel has none (then `wait_for` must be asked in slices).
  int exit_fd() const { return pidfd_.get(); }

  // Sends `signal` to the child's process group; a group that is gone is not an error.
  void kill_group(int signal);

  // Gives up the child without waiting for it or killing it, for a child meant to outlive this
  // process; gives its process id. The pipes stay with this object. The child stays one this
  // process waits for itself (see base/proc/orphan_reaper.hpp) until whoever takes it over says it
  // has reaped it (child_reaped).
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void discard();
  void reaped(int status);

  pid_t pid_ = -1;  // -1 once reaped (or moved from)
  std::optional<int> raw_status_;
  UniqueFd pidfd_;  // readable once the child has ended; invalid without kernel support
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Writes as much of `bytes` as the descriptor takes in one write (retried when interrupted),
// answering the count or -1 with errno set. A reader that has gone away is EPIPE here, never a
// SIGPIPE that would end this process.
ssize_t write_without_sigpipe(int fd, std::string_view bytes);

// Writes all of `bytes` to a blocking descriptor, retrying interrupted and short writes. A
// reader that has gone away is EPIPE here, never a SIGPIPE that would end this process.
FsResult<void> write_all_without_sigpipe(int fd, std::string_view bytes);

// What a child run to its end left behind.
struct CapturedRun {
  ExitStatus status;
  std::string stdout_bytes;  // empty unless stdout was piped
  std::string stderr_bytes;  // empty unless stderr was piped
  bool timed_out = false;    // the time limit passed and the group was killed
  bool stdout_cut = false;   // standard output passed the cap; the rest was read and dropped
  bool stderr_cut = false;   // the same for standard error
};

// Starts the child, writes `stdin_bytes` to its piped standard input (then closes it), reads
// its piped standard output and error whole while it runs, and reaps it. With a time limit,
// the child's group is killed once the limit passes. With an output cap, each captured stream
// keeps at most that many bytes; the rest is still read (so the child never stalls on a full
// pipe) and dropped, and the stream is flagged cut. Refused only when the child cannot be
// started, its output cannot be read (it is then killed and reaped), or it cannot be waited for.
FsResult<CapturedRun> run_captured(ChildSpec spec, std::optional<std::string_view> stdin_bytes = {},
                                   std::optional<std::chrono::milliseconds> timeout = {},
                                   std::optional<std::size_t> output_cap = {});

}  // namespace base
