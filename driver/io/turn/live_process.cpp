// A harness child from spawn to reaping: the command, the hooked start with what ties the turn's
// processes to it, the registration with the second-signal handler, and the stop and drain that
// let it go, with what the turn left running ended or left to run.
#include "driver/io/turn/live_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/proc/spawn_hook.hpp"
#include "base/text/utf8.hpp"
#include "driver/io/turn/cancel_signals.hpp"

namespace bridlewick {
namespace {

// A mark longer than this is no mark of ours; one inherited that long is not built on.
constexpr std::size_t kMaxTurnMark = 1024;
constexpr std::size_t kMaxInheritedMark = 960;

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

bool is_turn_mark(std::string_view text) {
  return !text.empty() && text.size() <= kMaxTurnMark &&
         text.find_first_not_of("0123456789./") == std::string_view::npos;
}

std::string own_driver_mark_scope() {
  static const std::string scope = [] {
    const base::FoundProcess self = base::this_process();
    std::string own = driver_mark_scope(self.pid, self.start_time);
    // A driver started inside another driver's turn marks its turns below that turn, so that the
    // outer turn's end reaches them too.
    const char* inherited = std::getenv(std::string(kTurnMarkVar).c_str());
    if (inherited != nullptr && is_turn_mark(inherited) &&
        std::string_view(inherited).size() <= kMaxInheritedMark) {
      own = std::string(inherited) + "/" + own;
    }
    return own;
  }();
  return scope;
}

namespace {

// The start (clock ticks) of the driver whose turn a mark names, from its "<pid>.<ticks>"
// component before the turn's number: no process of the turn started before it. 0 when the mark
// names no turn.
std::uint64_t driver_start_in_mark(std::string_view mark) {
  const std::size_t turn = mark.rfind('/');
  if (turn == std::string_view::npos) return 0;
  std::string_view driver = mark.substr(0, turn);
  const std::size_t above = driver.rfind('/');
  if (above != std::string_view::npos) driver.remove_prefix(above + 1);
  const std::size_t dot = driver.find('.');
  if (dot == std::string_view::npos) return 0;
  std::uint64_t ticks = 0;
  const std::string_view digits = driver.substr(dot + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ticks);
  return ec == std::errc() && end == digits.data() + digits.size() ? ticks : 0;
}

}  // namespace

std::vector<base::FoundProcess> find_turn_processes(const TurnTie& tie) {
  if (!tie.token) return base::ProcessMarks::read(kTurnMarkVar).within(tie.mark);
  return base::ProcessMarks::read_with_held(kTurnMarkVar, base::kTokenLinkPrefix,
                                            driver_start_in_mark(tie.mark))
      .within_or_holding(tie.mark, tie.token);
}

std::string process_command_text(pid_t pid) {
  std::string command = base::read_process_command(pid);
  return command.empty() ? "?" : command;
}

std::vector<LeftProcess> describe_processes(const std::vector<base::FoundProcess>& processes) {
  std::vector<LeftProcess> described;
  described.reserve(processes.size());
  for (const base::FoundProcess& process : processes) {
    described.push_back(LeftProcess{process.pid, process_command_text(process.pid)});
  }
  return described;
}

std::string named_processes(const std::vector<LeftProcess>& processes) {
  std::vector<std::string> named;
  named.reserve(processes.size());
  for (const LeftProcess& p : processes)
    named.push_back(fmt::format("{} (`{}`)", p.pid, p.command));
  return fmt::format("{}", fmt::join(named, ", "));
}

std::string processes_count_text(std::size_t count) {
  return fmt::format("{} process{}", count, count == 1 ? "" : "es");
}

Leftovers end_and_sort(const std::vector<base::FoundProcess>& found,
                       std::vector<LeftProcess> described, std::chrono::milliseconds grace) {
  const base::EndedProcesses ended = base::end_processes(found, grace);
  Leftovers left;
  for (LeftProcess& entry : described) {
    const bool resisted =
        std::find(ended.resisted.begin(), ended.resisted.end(), entry.pid) != ended.resisted.end();
    (resisted ? left.running : left.ended).push_back(std::move(entry));
  }
  return left;
}

LiveProcess::LiveProcess(base::StreamingChild child, TurnTie tie, base::UniqueFd token,
                         TurnWatch* watch)
    : child_(std::move(child)),
      pid_(child_->process().pid()),
      tie_(std::move(tie)),
      token_(std::move(token)),
      watch_(watch) {
  register_live_child(signal_target(*child_, pid_));
}

// A moved optional stays engaged: the source must be emptied, or its destructor would stop the
// child that now belongs to this object.
LiveProcess::LiveProcess(LiveProcess&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      pid_(other.pid_),
      tie_(std::move(other.tie_)),
      token_(std::move(other.token_)),
      watch_(std::exchange(other.watch_, nullptr)) {}

LiveProcess::~LiveProcess() {
  if (!child_) return;
  if (!child_->reaped()) {
    child_->stop(kTermGrace);
    // Nobody waits for word of what is left: it is ended at once.
    (void)base::kill_processes_and_groups(find_turn_processes(tie_));
  }
  end_turn();
  unregister_live_child(signal_target(*child_, pid_));
}

void LiveProcess::end_turn() {
  token_.reset();
  if (TurnWatch* watch = std::exchange(watch_, nullptr)) watch->turn_over();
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
                                                      base::SpawnHook* hook, TurnWatch* watch) {
  TurnTie tie{next_turn_mark(), std::nullopt};
  // Without memory files the mark alone ties the turn's processes to it.
  base::UniqueFd token;
  if (auto made = base::make_process_token(tie.mark)) {
    tie.token = made->id;
    token = std::move(made->fd);
  }
  const std::string variable(kTurnMarkVar);
  std::erase(command.env_remove, variable);
  std::erase_if(command.env_add, [&](const auto& pair) { return pair.first == variable; });
  command.env_add.emplace_back(variable, tie.mark);
  // Checked in the child: a driver that died before the child asked to die with it would leave
  // it running for good. The token stays close-on-exec here, so that no child another thread
  // starts meanwhile inherits it.
  const pid_t parent = ::getpid();
  const int token_fd = token.get();
  command.pre_exec.insert(command.pre_exec.begin(), [parent, token_fd]() -> int {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    if (::getppid() != parent) return ESRCH;
    return token_fd >= 0 ? base::keep_across_exec(token_fd) : 0;
  });
  // Told before the start, so that a driver killed right after it has named the turn.
  if (watch != nullptr) watch->turn_starting(tie);
  const auto refused = [&](base::FsError error) {
    if (watch != nullptr) watch->turn_over();
    return std::unexpected(std::move(error));
  };
  // The child's own process group is the first step of every spawn (base does it before the
  // steps of the command); the hook's steps run after it.
  base::SpawnContext context{"turn", command.program, false};
  auto started = base::spawn_hooked(std::move(command), hook, std::move(context));
  if (!started) {
    const auto& failed = started.error();
    if (failed.step == base::HookedStartFailure::Step::start) return refused(failed.error);
    return refused(base::FsError::own(
        fmt::format("the host's spawn hook could not {} it: {}",
                    failed.step == base::HookedStartFailure::Step::prepare ? "prepare" : "group",
                    failed.error.text)));
  }
  base::ChildProcess child = std::move(started->child);
  // Dropping the child on these returns kills and reaps it.
  if (!child.stdout_pipe().valid())
    return refused(base::FsError::own("child stdout was not piped"));
  if (!child.stderr_pipe().valid())
    return refused(base::FsError::own("child stderr was not piped"));
  const pid_t pid = child.pid();
  const pid_t group = ::getpgid(pid);
  const base::SignalScope scope =
      group >= 0 && group != pid ? base::SignalScope::process : base::SignalScope::group;
  return LiveProcess(base::StreamingChild(std::move(child), scope), std::move(tie),
                     std::move(token), watch);
}

Leftovers release_child(LiveProcess& process, bool force, std::chrono::milliseconds grace,
                        LeftoverRule rule) {
  base::StreamingChild& child = process.child();
  Leftovers left;
  const bool group_scope = child.scope() == base::SignalScope::group;
  const bool stopping = force || child.output_open();
  if (stopping && !force && rule == LeftoverRule::keep && group_scope) {
    // What still holds the pipes of a tool that exited is stopped with its group, even after a
    // turn that ended ok: said, since it may have been started on purpose.
    left.ended = describe_processes(base::find_group_members(process.pid()));
  }
  if (stopping) child.stop(grace);
  (void)child.drain(kFinalDrain);
  const std::vector<base::FoundProcess> found = find_turn_processes(process.tie());
  // Members of the tool's group still found were killed with it and are only dying: they are
  // ended again but not counted as left behind.
  std::vector<base::FoundProcess> counted;
  for (const base::FoundProcess& p : found) {
    if (!(stopping && group_scope && ::getpgid(p.pid) == process.pid())) counted.push_back(p);
  }
  if (rule == LeftoverRule::keep) {
    std::erase_if(counted, [](const base::FoundProcess& p) { return !base::still_running(p); });
    left.running = describe_processes(counted);
  } else {
    Leftovers sorted = end_and_sort(found, describe_processes(counted), kLeftoverGrace);
    left.running = std::move(sorted.running);
    left.ended.insert(left.ended.end(), std::make_move_iterator(sorted.ended.begin()),
                      std::make_move_iterator(sorted.ended.end()));
  }
  process.end_turn();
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
