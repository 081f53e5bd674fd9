// A harness child from spawn to reaping: the command, the hooked start, the registration with
// the second-signal handler, and the stop and drain that let it go.
#include "driver/io/turn/live_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/proc/marked_processes.hpp"
#include "base/proc/spawn_hook.hpp"
#include "base/text/utf8.hpp"
#include "driver/io/turn/cancel_signals.hpp"

namespace bridlewick {
namespace {

pid_t signal_target(const base::StreamingChild& child, pid_t pid) {
  return child.scope() == base::SignalScope::group ? -pid : pid;
}

// A new turn's mark, below this process's scope.
std::string next_turn_mark() {
  static std::atomic<std::uint64_t> turns{0};
  return own_driver_mark_scope() + "/" + std::to_string(turns.fetch_add(1) + 1);
}

}  // namespace

std::string driver_mark_scope(pid_t pid, std::uint64_t start_ticks) {
  return fmt::format("{}.{}", pid, start_ticks);
}

std::string own_driver_mark_scope() {
  static const std::string scope = [] {
    const base::FoundProcess self = base::this_process();
    return driver_mark_scope(self.pid, self.start_time);
  }();
  return scope;
}

LiveProcess::LiveProcess(base::StreamingChild child, std::string mark)
    : child_(std::move(child)), pid_(child_->process().pid()), mark_(std::move(mark)) {
  register_live_child(signal_target(*child_, pid_));
}

// A moved optional stays engaged: the source must be emptied, or its destructor would stop the
// child that now belongs to this object.
LiveProcess::LiveProcess(LiveProcess&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      pid_(other.pid_),
      mark_(std::move(other.mark_)) {}

LiveProcess::~LiveProcess() {
  if (!child_) return;
  if (!child_->reaped()) {
    child_->stop(kTermGrace);
    // Nobody waits for word of what is left: it is ended at once.
    if (!mark_.empty()) {
      (void)base::kill_processes_and_groups(base::find_marked_processes(kTurnMarkVar, mark_));
    }
  }
  unregister_live_child(signal_target(*child_, pid_));
}

base::ChildSpec build_child_command(const TurnJob& job, StdinMode stdin_mode) {
  base::ChildSpec spec;
  spec.program = job.argv.front();
  spec.args.assign(job.argv.begin() + 1, job.argv.end());
  spec.stdin_mode =
      stdin_mode == StdinMode::Piped ? base::ChildStdio::pipe : base::ChildStdio::null;
  spec.stdout_mode = base::ChildStdio::pipe;
  spec.stderr_mode = base::ChildStdio::pipe;
  if (job.cwd) {
    spec.cwd = *job.cwd;
    std::string pwd = job.cwd->string();
    if (!job.cwd->is_absolute()) {
      std::error_code ec;
      std::filesystem::path here = std::filesystem::current_path(ec);
      if (!ec) pwd = (here / *job.cwd).string();
    }
    spec.env_add.emplace_back("PWD", std::move(pwd));
  }
  spec.env_add.insert(spec.env_add.end(), job.env.begin(), job.env.end());
  spec.env_remove = job.env_remove;
  return spec;
}

std::expected<LiveProcess, base::FsError> spawn_child(base::ChildSpec command,
                                                      base::SpawnHook* hook, int inherited_fd) {
  std::string mark = next_turn_mark();
  const std::string variable(kTurnMarkVar);
  std::erase(command.env_remove, variable);
  command.env_add.emplace_back(variable, mark);
  // Checked in the child: a driver that died before the child asked to die with it would leave
  // it running for good.
  const pid_t parent = ::getpid();
  command.pre_exec.insert(command.pre_exec.begin(), [parent, inherited_fd]() -> int {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    if (::getppid() != parent) return ESRCH;
    if (inherited_fd >= 0 && ::fcntl(inherited_fd, F_SETFD, 0) != 0) return errno;
    return 0;
  });
  // The child's own process group is the first step of every spawn (base does it before the
  // steps of the command); the hook's steps run after it.
  base::SpawnContext context{"turn", command.program, false};
  auto started = base::spawn_hooked(std::move(command), hook, std::move(context));
  if (!started) {
    const auto& failed = started.error();
    if (failed.step == base::HookedStartFailure::Step::start) return std::unexpected(failed.error);
    return std::unexpected(base::FsError::own(
        fmt::format("the host's spawn hook could not {} it: {}",
                    failed.step == base::HookedStartFailure::Step::prepare ? "prepare" : "group",
                    failed.error.text)));
  }
  base::ChildProcess child = std::move(started->child);
  // Dropping the child on these returns kills and reaps it.
  if (!child.stdout_pipe().valid())
    return std::unexpected(base::FsError::own("child stdout was not piped"));
  if (!child.stderr_pipe().valid())
    return std::unexpected(base::FsError::own("child stderr was not piped"));
  const pid_t pid = child.pid();
  const pid_t group = ::getpgid(pid);
  const base::SignalScope scope =
      group >= 0 && group != pid ? base::SignalScope::process : base::SignalScope::group;
  return LiveProcess(base::StreamingChild(std::move(child), scope), std::move(mark));
}

Leftovers release_child(LiveProcess& process, bool force, std::chrono::milliseconds grace) {
  base::StreamingChild& child = process.child();
  if (force || child.output_open()) child.stop(grace);
  (void)child.drain(kFinalDrain);
  Leftovers left;
  if (process.mark().empty()) return left;
  const auto found = base::find_marked_processes(kTurnMarkVar, process.mark());
  // Members of the tool's group still found were killed with it and are only dying: they are
  // ended again but not counted as left behind.
  const pid_t group = child.scope() == base::SignalScope::group ? process.pid() : 0;
  left.found = static_cast<std::uint64_t>(std::count_if(
      found.begin(), found.end(), [&](const auto& p) { return ::getpgid(p.pid) != group; }));
  left.still_running = base::end_processes(found, kLeftoverGrace).resisted;
  return left;
}

CapturedOutput finish_child(LiveProcess process, bool force) {
  release_child(process, force);
  const base::StreamingChild& child = process.child();
  CapturedOutput out;
  out.stdout_text = base::utf8_lossy(child.captured(base::OutputStreamId::out));
  out.stderr_text = base::utf8_lossy(child.captured(base::OutputStreamId::err));
  return out;
}

}  // namespace bridlewick
