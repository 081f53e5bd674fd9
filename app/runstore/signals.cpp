// The signal files that steer a run from outside (stop, trigger, reset, quiescent): their names,
// how the run looks for them, and how the verbs write them.
#include "app/runstore/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/graph/graph_validation.hpp"
#include "app/runstore/member_outcome.hpp"
#include "app/runstore/record_store.hpp"
#include "app/runstore/run_coordinator.hpp"
#include "app/runstore/run_status.hpp"
#include "app/scratch/scratch_process.hpp"
#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/record/record_messages.hpp"

namespace tessaloom {

std::string_view schedule_signal_word(ScheduleSignal kind) {
  return kind == ScheduleSignal::Trigger ? "trigger" : "reset";
}

std::filesystem::path signals_dir(const std::filesystem::path& run_dir) {
  return run_dir / kSignalsDirName;
}

std::filesystem::path member_stop_path(const std::filesystem::path& signals,
                                       std::string_view member) {
  return signals / (std::string(member) + ".stop");
}

std::filesystem::path schedule_signal_path(const std::filesystem::path& signals,
                                           std::string_view member, ScheduleSignal kind) {
  return signals / (std::string(member) + "." + std::string(schedule_signal_word(kind)));
}

bool signal_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(status);
}

namespace {

// The runs, and the members of runs, this process stopped itself (by their run or member
// directory). Never destroyed: a launch thread let go after a condemnation may still look after
// main returned.
struct StoppedHere {
  std::atomic<bool> any{false};
  std::mutex mutex;
  std::vector<std::filesystem::path> dirs;
};

StoppedHere& stopped_here() {
  static auto* const stopped = new StoppedHere();
  return *stopped;
}

// Set by a signal handler, so a plain lock-free flag initialized before anything runs.
constinit std::atomic<bool> stop_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the flag");

void note_stopped_here(const std::filesystem::path& dir) {
  StoppedHere& stopped = stopped_here();
  std::lock_guard lock(stopped.mutex);
  stopped.dirs.push_back(dir.lexically_normal());
  stopped.any.store(true, std::memory_order_release);
}

bool stopped_here_by_signals(const std::filesystem::path& signals, std::string_view member) {
  if (stop_signalled.load(std::memory_order_acquire)) return true;
  StoppedHere& stopped = stopped_here();
  // Looked at on every slice of every turn: a process that never stopped a run asks no lock.
  if (!stopped.any.load(std::memory_order_acquire)) return false;
  const std::filesystem::path run_dir = signals.parent_path().lexically_normal();
  const std::filesystem::path member_dir = (run_dir / "members" / member).lexically_normal();
  std::lock_guard lock(stopped.mutex);
  return std::any_of(stopped.dirs.begin(), stopped.dirs.end(), [&](const auto& dir) {
    return dir == run_dir || (!member.empty() && dir == member_dir);
  });
}

}  // namespace

void note_run_stopped_here(const std::filesystem::path& run_dir) {
  note_stopped_here(run_dir);
}

void note_member_stopped_here(const std::filesystem::path& run_dir, std::string_view member) {
  note_stopped_here(run_dir / "members" / member);
}

void note_stop_signalled() noexcept {
  stop_signalled.store(true, std::memory_order_release);
}

void clear_stop_signalled() noexcept {
  stop_signalled.store(false, std::memory_order_release);
}

bool stop_requested(const std::filesystem::path& signals, std::string_view member) {
  return signal_present(signals / kRunStopFileName) ||
         signal_present(member_stop_path(signals, member)) ||
         stopped_here_by_signals(signals, member);
}

bool member_stop_requested(const std::filesystem::path& member_dir) {
  const std::filesystem::path member = member_dir.filename();
  if (member.empty()) return false;
  return stop_requested(signals_dir(member_dir.parent_path().parent_path()),
                        base::path_text(member));
}

bool quiescent_present(const std::filesystem::path& signals) {
  return signal_present(signals / kQuiescentFileName);
}

base::FsResult<void> write_signal_file(const std::filesystem::path& path,
                                       std::string_view content) {
  if (auto clean = base::check_path_has_no_nul(path); !clean) return clean;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(base::FsError::from_errno(errno));
  if (auto written = base::write_all(fd.get(), content); !written) return written;
  if (const int err = fd.close(); err != 0) {
    return std::unexpected(base::FsError::from_errno(err));
  }
  return {};
}

base::FsResult<void> ensure_signals_dir(const std::filesystem::path& signals) {
  if (auto clean = base::check_path_has_no_nul(signals); !clean) return clean;
  std::error_code ec;
  std::filesystem::create_directories(signals, ec);
  if (ec) return std::unexpected(base::FsError::from_errno(ec.value()));
  return {};
}

namespace {

// A run store that will not take a signal file (a full disk, a store that is not writable) has
// failed, not the command line: the run is there and was named right.
AppResult<void> make_signals_dir(const std::filesystem::path& signals) {
  if (auto made = ensure_signals_dir(signals); !made) {
    return std::unexpected(AppError::run(
        fmt::format("cannot create {}: {}", base::path_text(signals), made.error().text)));
  }
  return {};
}

AppResult<void> leave_signal(const std::filesystem::path& path, std::string_view content) {
  if (auto written = write_signal_file(path, content); !written) {
    return std::unexpected(AppError::run(
        fmt::format("cannot write {}: {}", base::path_text(path), written.error().text)));
  }
  return {};
}

}  // namespace

ProcessEnding end_run_processes(const std::filesystem::path& run_dir,
                                const std::optional<std::string>& member) {
  const EndedScratch ended =
      end_scratch_processes(member ? run_dir / "members" / *member : run_dir, kStopBound);
  return ProcessEnding{ended.ended.asked, ended.ended.killed, ended.ended.resisted, ended.kept};
}

std::string process_ending_text(const ProcessEnding& ending) {
  std::string text = fmt::format("{} process(es) signalled", ending.signalled);
  if (ending.killed != 0) {
    text += fmt::format("; {} had not ended {} s later and were killed", ending.killed,
                        std::chrono::duration_cast<std::chrono::seconds>(kStopBound).count());
  }
  if (!ending.resisted.empty()) {
    std::vector<std::string> ids;
    for (const pid_t pid : ending.resisted) ids.push_back(std::to_string(pid));
    text += fmt::format("; {} could not be ended and still run{} (process id {})",
                        ending.resisted.size(), ending.resisted.size() == 1 ? "s" : "",
                        fmt::join(ids, ", "));
  }
  if (!ending.kept.empty()) {
    text += fmt::format(
        "; {} left running, as nothing tells the process group a member's tool was started in "
        "from a later group of the same number: {}",
        base::processes_count_text(ending.kept.size()), base::named_processes_text(ending.kept));
  }
  return text;
}

AppResult<void> write_stop_file(const std::filesystem::path& run_dir,
                                const std::optional<std::string>& member) {
  const auto signals = signals_dir(run_dir);
  BASE_TRY_VOID(make_signals_dir(signals));
  return leave_signal(member ? member_stop_path(signals, *member) : signals / kRunStopFileName,
                      "stop");
}

namespace {

// The run stopped through its coordinator, as Ctrl-C stops it, when its store would not record
// the stop: nothing of it starts after, and its members' turns end through their drivers' own
// stops. With `kill` the run is waited for, so that only what it could not end itself is left
// for the processes' ending. Nothing when the coordinator is not proven (why, in `why_not`).
std::optional<CancelOutcome> stop_through_coordinator(const std::filesystem::path& run_dir,
                                                      const AppError& unrecorded, bool kill,
                                                      std::string& why_not) {
  auto coordinator = find_run_coordinator(run_dir, RunId{base::path_text(run_dir.filename())});
  if (!coordinator) {
    why_not = std::move(coordinator.error());
    return std::nullopt;
  }
  if (auto sent = terminate_run_coordinator(*coordinator); !sent) {
    why_not = fmt::format("SIGTERM could not be sent to pid {}: {}", coordinator->pid, sent.error());
    return std::nullopt;
  }
  CancelOutcome outcome;
  outcome.coordinator =
      CoordinatorStop{fmt_app_error(unrecorded), coordinator->pid, kill, false};
  if (kill) {
    outcome.coordinator->ended = wait_for_run_coordinator(*coordinator, kCoordinatorStopWait);
    outcome.ending = end_run_processes(run_dir, std::nullopt);
  }
  return outcome;
}

// Waits up to `bound` for the member to have ended (its ended file written), or its coordinator,
// asking again once a second (`ask`) in case the run lost the first asking; whether it did.
bool wait_for_member_end(const RunCoordinator& coordinator, const std::filesystem::path& member_dir,
                         std::chrono::milliseconds bound, const std::function<void()>& ask) {
  constexpr std::chrono::milliseconds kLook{20};
  constexpr std::chrono::seconds kAskAgain{1};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto asked_at = std::chrono::steady_clock::now();
  for (;;) {
    if (read_member_ended(member_dir)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (now - asked_at >= kAskAgain) {
      ask();
      asked_at = now;
    }
    // Sleeps the look out unless the coordinator ends meanwhile, which ends the member with it.
    if (wait_for_run_coordinator(coordinator, kLook)) return true;
  }
}

// One member stopped through its run's coordinator when the store would not record its stop: its
// turn ends through its driver's own stop, as the stop file would have it end, and the member is
// waited for (up to kStopBound) so that only what it could not end itself is left for the
// processes' ending. Nothing when the coordinator is not proven, takes no member's stop, or the
// member cannot be named to it (why, in `why_not`).
std::optional<CoordinatorStop> stop_member_through_run(const std::filesystem::path& run_dir,
                                                       const std::string& member,
                                                       const AppError& unrecorded,
                                                       std::string& why_not) {
  auto record = read_run_record(run_dir);
  if (!record) {
    why_not = fmt::format("its record cannot be read: {}", record.error());
    return std::nullopt;
  }
  const std::vector<std::string> names = record_member_names(*record);
  const auto found = std::find(names.begin(), names.end(), member);
  if (found == names.end()) {
    why_not = "its record does not name the member";
    return std::nullopt;
  }
  auto coordinator = find_run_coordinator(run_dir, RunId{base::path_text(run_dir.filename())});
  if (!coordinator) {
    why_not = std::move(coordinator.error());
    return std::nullopt;
  }
  const int number = static_cast<int>(found - names.begin()) + 1;
  if (auto sent = stop_member_through_coordinator(*coordinator, number); !sent) {
    why_not =
        fmt::format("the stop could not be sent to pid {}: {}", coordinator->pid, sent.error());
    return std::nullopt;
  }
  CoordinatorStop stop{fmt_app_error(unrecorded), coordinator->pid, true, false};
  stop.ended = wait_for_member_end(*coordinator, run_dir / "members" / member, kStopBound, [&] {
    (void)stop_member_through_coordinator(*coordinator, number);
  });
  return stop;
}

// How a member's stop through its run's process went, for the failure that says the stop is not
// recorded: stopped only once its end was seen.
std::string member_stop_words(const std::string& member, const CoordinatorStop& stop) {
  if (stop.ended) {
    return fmt::format("member {} was stopped through the run's process {}, and ", member,
                       stop.pid);
  }
  return fmt::format(
      "member {} was asked to stop through the run's process {} but had not ended {} s later, "
      "and ",
      member, stop.pid, std::chrono::duration_cast<std::chrono::seconds>(kStopBound).count());
}

}  // namespace

AppResult<CancelOutcome> cancel_run(const std::filesystem::path& run_dir,
                                    const std::optional<std::string>& member, bool kill) {
  // A member name becomes a path under the run directory; the fronts check it, and so does this.
  if (member) {
    BASE_TRY_VOID(check_member_name(*member));
  }
  // Held from the look at the member's end to the stop file's write: the run records the member's
  // end under the same hold, so the two never cross.
  std::optional<base::FileLock> held;
  if (member) {
    const std::filesystem::path member_dir = run_dir / "members" / *member;
    held = hold_member_end(member_dir);
    if (auto ended = read_member_ended(member_dir)) {
      held.reset();
      CancelOutcome outcome;
      outcome.member_ended = std::move(*ended);
      // What it left can still be running, and that is what `--kill` ends.
      if (kill) outcome.ending = end_run_processes(run_dir, member);
      return outcome;
    }
  }
  AppResult<void> left = write_stop_file(run_dir, member);
  held.reset();
  std::string why_not;
  if (!left && !member) {
    if (auto stopped = stop_through_coordinator(run_dir, left.error(), kill, why_not)) {
      if (stopped->coordinator->waited && !stopped->coordinator->ended) {
        return std::unexpected(AppError::run(fmt::format(
            "{}; the run's process {} was sent SIGTERM instead but still ran {} s later; the "
            "processes started under the run were ended all the same: {}",
            stopped->coordinator->unrecorded, stopped->coordinator->pid,
            kCoordinatorStopWait.count(), process_ending_text(stopped->ending))));
      }
      return std::move(*stopped);
    }
  }
  // With `kill`, a member whose stop the store would not record is stopped through its run's
  // process before its processes are ended, so that its turn ends as stopped rather than as one
  // whose tool something else killed.
  std::optional<CoordinatorStop> member_stop;
  if (!left && member && kill) {
    member_stop = stop_member_through_run(run_dir, *member, left.error(), why_not);
  }
  const std::string not_through =
      member ? fmt::format("member {} was not stopped through the run's process", *member)
             : std::string("the run was not stopped through its process");
  const std::string not_stopped =
      why_not.empty() ? std::string() : fmt::format("; {}: {}", not_through, why_not);
  if (!kill) {
    if (!left) {
      return std::unexpected(AppError::run(fmt_app_error(left.error()) + not_stopped));
    }
    return CancelOutcome{};
  }
  // A store that will not take the stop file (read-only, full) is when ending the processes
  // matters most: they are ended first, and the failure then says both.
  const ProcessEnding ending = end_run_processes(run_dir, member);
  if (!left) {
    const std::string through = member_stop ? member_stop_words(*member, *member_stop) : "";
    return std::unexpected(AppError::run(fmt::format(
        "{}; the stop is not recorded, but {}the processes started under {} were ended all the "
        "same: {}{}",
        fmt_app_error(left.error()), through,
        member ? fmt::format("member {}", *member) : "the run", process_ending_text(ending),
        not_stopped)));
  }
  return CancelOutcome{ending, std::nullopt};
}

namespace {

AppError no_reader(std::string text) {
  return AppError::config(std::move(text));
}

}  // namespace

AppResult<void> check_signal_reader(const Record& record, const std::filesystem::path& run_dir,
                                    std::string_view member, ScheduleSignal kind) {
  const std::string word(schedule_signal_word(kind));
  const std::string run = base::quote_debug_text(record.run_id.value);
  const std::string who = fmt::format("member {} of run {}", base::quote_debug_text(member), run);
  if (record.exit_code) {
    return std::unexpected(no_reader(fmt::format(
        "run {} has ended (exit {}); no clock of it is left to {}", run, *record.exit_code, word)));
  }
  if (run_abandoned(record, run_dir)) {
    return std::unexpected(no_reader(fmt::format(
        "run {} is abandoned (its owner is gone); no clock of it is left to {}", run, word)));
  }
  const auto signals = signals_dir(run_dir);
  if (signal_present(signals / kRunStopFileName)) {
    return std::unexpected(
        no_reader(fmt::format("run {} was cancelled; no clock of it is left to {}", run, word)));
  }
  if (signal_present(member_stop_path(signals, member))) {
    return std::unexpected(
        no_reader(fmt::format("{} was cancelled; it has no clock left to {}", who, word)));
  }
  // A member that never had a clock says so, whether or not it has run: that is why nothing
  // would take the file. A record written before schedules were kept cannot tell.
  const std::string name(member);
  if (record.schedules && !record.schedules->contains(name)) {
    return std::unexpected(
        no_reader(fmt::format("{} has no schedule; it has no clock to {}", who, word)));
  }
  if (const auto ended = read_member_ended(run_dir / "members" / name)) {
    return std::unexpected(
        no_reader(fmt::format("{} has ended: {}; it has no clock left to {}", who, *ended, word)));
  }
  if (!record.schedules) return {};
  if (kind == ScheduleSignal::Reset && !record.schedules->at(name).resettable) {
    return std::unexpected(no_reader(fmt::format(
        "{} has a schedule that is not resettable; a reset would change nothing", who)));
  }
  return {};
}

AppResult<void> write_schedule_signal(const std::filesystem::path& runs_dir, const RunId& run_id,
                                      std::string_view member, ScheduleSignal kind) {
  BASE_TRY_VOID(check_member_name(member));
  auto record = BASE_TRY(load_run_record(runs_dir, run_id.value));
  if (auto known = check_record_member(record, member); !known) return known;
  const auto run_dir = runs_dir / record.run_id.value;
  if (auto reader = check_signal_reader(record, run_dir, member, kind); !reader) return reader;
  const auto signals = signals_dir(run_dir);
  BASE_TRY_VOID(make_signals_dir(signals));
  return leave_signal(schedule_signal_path(signals, member, kind), schedule_signal_word(kind));
}

}  // namespace tessaloom
