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
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/proc/orphan_reaper.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_names.hpp"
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

namespace {

// Whether a process the look found by the turn's mark or token is a child this process is still
// starting: forked, its program not yet executed (another thread's spawn in flight). Until its
// exec such a child holds a copy of every descriptor of this process, the turn's token included,
// and carries this process's own environment: it is no process of the turn. Its exec may have
// come since the look read its descriptors, so one that has executed is asked again, as it is now.
// Any other child of this process is found as anywhere: an orphan this process adopted as a pid
// namespace's first process or as a subreaper is the turn's by its mark or token like any other,
// also one that never executed a program (a subshell the tool left, its environment cleared).
bool spawn_in_flight(const base::FoundProcess& process, const TurnTie& tie, pid_t self,
                     bool self_marked) {
  const auto stat = base::read_stat_text(process.pid);
  const auto links = stat ? base::parse_stat_links(*stat) : std::nullopt;
  if (!links || links->parent != self) return false;
  // Asked after the look at it: a start that forked it has told its id by now, or is still
  // telling it.
  const base::ChildOrigin origin = base::child_origin(process.pid);
  if (origin == base::ChildOrigin::adopted) return false;
  const bool marked = base::process_marked_within(process.pid, kTurnMarkVar, tie.mark);
  if (base::parse_stat_forked_without_exec(*stat).value_or(false)) {
    if (origin == base::ChildOrigin::started) return true;
    // While a start is still telling its child's id, a copy of this process carries its
    // environment: the mark tells a subshell the turn left (adopted here) from that start, unless
    // this process carries the mark itself.
    return self_marked || !marked;
  }
  if (marked) return false;
  return !tie.token || !base::process_holds(process.pid, base::kTokenLinkPrefix, *tie.token);
}

}  // namespace

base::OwnedProcesses find_turn_processes(const TurnTie& tie) {
  base::TurnOwnership owner;
  owner.variable = std::string(kTurnMarkVar);
  owner.scope = tie.mark;
  owner.token = tie.token;
  owner.started_after = driver_start_in_mark(tie.mark);
  if (tie.group) owner.tool_groups.push_back(*tie.group);
  base::OwnedProcesses owned = base::find_owned_processes(owner);
  const pid_t self = ::getpid();
  const bool self_marked = base::process_marked_within(self, kTurnMarkVar, tie.mark);
  std::erase_if(owned.left_group, [&](const base::FoundProcess& process) {
    return spawn_in_flight(process, tie, self, self_marked);
  });
  return owned;
}

namespace {

// The processes of a turn this process runs: its tool's group is the tool's up to now, since this
// process reaped the tool itself (or has not yet).
base::OwnedProcesses find_own_turn_processes(const TurnTie& tie) {
  TurnTie now = tie;
  if (now.group) now.group->seen = base::boot_ticks_now();
  return find_turn_processes(now);
}

}  // namespace

Leftovers end_and_sort(const std::vector<base::FoundProcess>& found,
                       std::vector<LeftProcess> described, std::chrono::milliseconds grace,
                       const std::function<void()>& tick) {
  // Asked on every look of the wait: it ticks the turn, and never cuts the grace short.
  const std::function<bool()> ticking = [&tick]() {
    if (tick) tick();
    return false;
  };
  base::EndingOfNamed sorted = base::sort_by_ending(
      std::move(described), base::end_processes(found, grace, tick ? ticking : nullptr));
  return Leftovers{std::move(sorted.still_running), std::move(sorted.ended)};
}

LiveProcess::LiveProcess(base::StreamingChild child, TurnTie tie, base::UniqueFd token,
                         TurnWatch* watch, base::SpawnHook* hook)
    : child_(std::move(child)),
      pid_(child_->process().pid()),
      tie_(std::move(tie)),
      token_(std::move(token)),
      watch_(watch),
      hook_(hook) {
  register_live_child(signal_target(*child_, pid_));
}

// A moved optional stays engaged: the source must be emptied, or its destructor would stop the
// child that now belongs to this object.
LiveProcess::LiveProcess(LiveProcess&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      pid_(other.pid_),
      tie_(std::move(other.tie_)),
      token_(std::move(other.token_)),
      watch_(std::exchange(other.watch_, nullptr)),
      hook_(std::exchange(other.hook_, nullptr)) {}

LiveProcess::~LiveProcess() {
  if (!child_) return;
  if (!child_->reaped()) {
    child_->stop(kTermGrace);
    // Nobody waits for word of what is left: it is ended at once.
    (void)base::kill_processes_and_groups(find_own_turn_processes(tie_).all());
  }
  end_turn(TurnOutcome::not_ok);
  unregister_live_child(signal_target(*child_, pid_));
}

void LiveProcess::tick() {
  // Both are let go once the turn is over.
  if (watch_ != nullptr) watch_->turn_tick();
  if (hook_ != nullptr) hook_->turn_tick();
}

void LiveProcess::end_turn(TurnOutcome ending) {
  token_.reset();
  hook_ = nullptr;
  if (TurnWatch* watch = std::exchange(watch_, nullptr)) watch->turn_over(ending);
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
    if (watch != nullptr) watch->turn_over(TurnOutcome::not_ok);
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
  // A tool the hook moved into a group not its own shares that group with others: only a group
  // the tool leads is the turn's.
  if (scope == base::SignalScope::group) {
    tie.group = base::record_started_group(pid);
    if (watch != nullptr) watch->turn_starting(tie);
  }
  return LiveProcess(base::StreamingChild(std::move(child), scope), std::move(tie),
                     std::move(token), watch, hook);
}

namespace {

// Waits until the group has no live member left or `until` passes: what a tool that exited
// started in its own group is given that long to end by itself.
void settle_group(pid_t group, MonoClock::time_point until) {
  constexpr std::chrono::milliseconds kLook{10};
  for (;;) {
    if (base::ProcessGroups::read().members(group).empty()) return;
    const auto now = MonoClock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<MonoClock::duration>(kLook, until - now));
  }
}

}  // namespace

namespace {

// Kills at once what a second look found started as the first look's processes were ended,
// named as ended when `named`.
Leftovers end_at_once(const std::vector<base::FoundProcess>& late, bool named) {
  base::EndingOfNamed sorted = base::kill_named_at_once(late);
  if (!named) return {};
  return Leftovers{std::move(sorted.still_running), std::move(sorted.ended)};
}

std::vector<base::FoundProcess> running_only(std::vector<base::FoundProcess> processes) {
  std::erase_if(processes, [](const base::FoundProcess& p) { return !base::still_running(p); });
  return processes;
}

void add_leftovers(Leftovers& into, Leftovers more) {
  into.running.insert(into.running.end(), std::make_move_iterator(more.running.begin()),
                      std::make_move_iterator(more.running.end()));
  into.ended.insert(into.ended.end(), std::make_move_iterator(more.ended.begin()),
                    std::make_move_iterator(more.ended.end()));
}

}  // namespace

Leftovers release_child(LiveProcess& process, bool force, std::chrono::milliseconds grace,
                        LeftoverRule rule) {
  base::StreamingChild& child = process.child();
  Leftovers left;
  const bool group_scope = child.scope() == base::SignalScope::group;
  const std::function<void()> tick = [&process] { process.tick(); };
  if (force) {
    child.stop(grace, tick);
  } else if (group_scope) {
    // A run that waited for the output already gave the exit its linger.
    settle_group(process.pid(),
                 MonoClock::now() + (child.output_open() ? MonoClock::duration::zero()
                                                         : MonoClock::duration(kLingerAfterExit)));
  }
  const base::OwnedProcesses owned = find_own_turn_processes(process.tie());
  // Every process of the turn a look has found so far: a later look names only what is new.
  std::vector<base::FoundProcess> looked = owned.all();
  if (!owned.in_group.empty()) {
    // After a stop the group was killed with the tool, and what is still found of it is only
    // dying: ended again but not counted as left behind. After an exit it is the tool's own
    // forgotten helper, whatever the turn came to: ended, and named.
    std::vector<LeftProcess> named =
        force ? std::vector<LeftProcess>{} : base::name_processes(owned.in_group);
    left = end_and_sort(owned.in_group, std::move(named), kTermGrace, tick);
    // A leftover may start another in the group as it is ended (a trap on SIGTERM that forks),
    // one that cleared its environment and descriptors as well: a second look finds it, and the
    // group is killed whole through it, so that the turn's end leaves nothing in its group that
    // a later look, once the turn is recorded over, would take for a later group's.
    const std::vector<base::FoundProcess> late =
        base::found_since(find_own_turn_processes(process.tie()).in_group, looked);
    add_leftovers(left, end_at_once(late, !force));
    looked.insert(looked.end(), late.begin(), late.end());
    std::sort(looked.begin(), looked.end());
  }
  // Something outside the group still holds the output: the stop ends what it can of the group.
  if (!force && child.output_open()) child.stop(grace, tick);
  (void)child.drain(kFinalDrain);
  const std::vector<base::FoundProcess>& outside = owned.left_group;
  if (rule == LeftoverRule::keep) {
    add_leftovers(left, Leftovers{base::name_processes(running_only(outside)), {}});
  } else if (!outside.empty()) {
    add_leftovers(left, end_and_sort(outside, base::name_processes(outside), kLeftoverGrace, tick));
  }
  // What was ended may, as it was, have started another that left the group (a trap that forks
  // and detaches): it carries the turn's mark or token, and is ended with the rest, or, after an
  // ok turn, named with what the turn kept. Looked for only where something was ended.
  const bool ended_any = !owned.in_group.empty() || (rule != LeftoverRule::keep && !outside.empty());
  if (ended_any) {
    std::vector<base::FoundProcess> late =
        base::found_since(find_own_turn_processes(process.tie()).left_group, looked);
    if (rule == LeftoverRule::keep) {
      add_leftovers(left, Leftovers{base::name_processes(running_only(late)), {}});
    } else {
      add_leftovers(left, end_at_once(late, true));
    }
  }
  process.end_turn(rule == LeftoverRule::keep ? TurnOutcome::ok : TurnOutcome::not_ok);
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
