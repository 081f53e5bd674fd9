// The termination watch: SIGINT and SIGTERM handlers that only write the signal's number to a
// self-pipe, a thread that reads the pipe, and a thread that stops the attached run.
#include "app/run/termination_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "app/program/exit_codes.hpp"
#include "app/run/member_stops.hpp"
#include "app/runstore/record_store.hpp"
#include "app/runstore/run_coordinator.hpp"
#include "app/runstore/signals.hpp"
#include "app/scratch/scratch_process.hpp"
#include "base/error/exception_text.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/os_error.hpp"
#include "base/proc/process_table.hpp"

namespace tessaloom {
namespace {

constexpr std::array<int, 2> kWatchedSignals = {SIGINT, SIGTERM};

// Written by the watch itself to end its reading thread; no signal has the number 0.
constexpr unsigned char kCloseByte = 0;

// Leads a member's stop (member_stop_signal()) in the pipe, followed by the member's number as the
// signal carried it; no signal has this number.
constexpr unsigned char kMemberStopByte = 0xFF;
static_assert(NSIG < kMemberStopByte, "a signal's number is never taken for a member's stop");

// How long the run has to settle after the first signal before it is ended as a second signal
// ends it: its members' tools have had their grace and been killed by then (kStopBound), so only
// a run stuck for good waits this long.
constexpr std::chrono::seconds kSettleBound{20};
static_assert(kStopBound < kSettleBound, "the tools' grace ends before the run is given up");
static_assert(kSettleBound < kCoordinatorStopWait, "a cancel waits out a run that ends itself");

// The self-pipe's write end while a watch is live, else -1; the only state the handler touches.
std::atomic<int> wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free fd");

std::array<struct sigaction, kWatchedSignals.size()> previous_actions{};

void on_termination_signal(int signal_number) {
  const int saved_errno = errno;
  const int fd = wake_fd.load();
  if (fd >= 0) {
    // Said at once, before any thread of the watch has woken: a member about to start looks at
    // it, so that none starts after the signal, however long the watch takes to act on it.
    note_stop_signalled();
    const auto byte = static_cast<unsigned char>(signal_number);
    // A full pipe already holds more signals than are ever read; this one may be dropped.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// A member's stop that a verb queued (member_stop_signal() with the member's number): written
// whole in one write, so the reader never finds half of it. The same signal sent any other way
// carries no member and is passed over; so is every one that comes while no watch is live.
void on_member_stop_signal(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const int fd = wake_fd.load();
  if (fd >= 0 && info != nullptr && info->si_code == SI_QUEUE) {
    std::array<unsigned char, 1 + sizeof(int)> record{};
    record[0] = kMemberStopByte;
    const int number = info->si_value.sival_int;
    std::memcpy(record.data() + 1, &number, sizeof number);
    (void)!::write(fd, record.data(), record.size());
  }
  errno = saved_errno;
}

// Points SIGINT and SIGTERM at the watch's handler, keeping the actions it replaces, and the
// member's stop at its own; on a refusal the ones already replaced are put back.
bool install_handlers() {
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kWatchedSignals) sigaddset(&action.sa_mask, signal_number);
  sigaddset(&action.sa_mask, member_stop_signal());
  for (std::size_t i = 0; i < kWatchedSignals.size(); ++i) {
    if (::sigaction(kWatchedSignals[i], &action, &previous_actions[i]) != 0) {
      for (std::size_t j = 0; j < i; ++j)
        ::sigaction(kWatchedSignals[j], &previous_actions[j], nullptr);
      return false;
    }
  }
  // Never put back: a verb that saw this process catch it may send it as the run ends, and its
  // default would end the process. Without a live watch the handler does nothing.
  struct sigaction member_stop = action;
  member_stop.sa_handler = nullptr;
  member_stop.sa_sigaction = on_member_stop_signal;
  member_stop.sa_flags = SA_RESTART | SA_SIGINFO;
  if (::sigaction(member_stop_signal(), &member_stop, nullptr) != 0) {
    for (std::size_t j = 0; j < kWatchedSignals.size(); ++j)
      ::sigaction(kWatchedSignals[j], &previous_actions[j], nullptr);
    return false;
  }
  return true;
}

void restore_handlers() {
  for (std::size_t i = 0; i < kWatchedSignals.size(); ++i) {
    ::sigaction(kWatchedSignals[i], &previous_actions[i], nullptr);
  }
}

// The member numbered `number` (from 1) among the run's recorded members, stopped as its stop
// file would stop it: nothing of it starts any more, and its running turn ends through its
// driver's own stop.
void stop_member(const TerminationWatch::AttachedRun& run, int number) {
  const auto record = read_run_record(run.dir);
  if (!record) return;
  const std::vector<std::string> names = record_member_names(*record);
  if (number < 1 || static_cast<std::size_t>(number) > names.size()) return;
  const std::string& member = names[static_cast<std::size_t>(number) - 1];
  note_member_stopped_here(run.dir, member);
  (void)raise_member_stops(run.dir / "members" / member);
}

void report(std::string_view text) {
  (void)base::write_all(STDERR_FILENO, fmt::format("tessaloom: {}\n", text));
}

std::string failure_text(const std::exception_ptr& failure) {
  return base::exception_text(failure, "unknown failure");
}

// Ends this process at once with the status of the first signal, and with it every process of
// the run it can find: the groups of the run's marked processes and of its own children (which
// holds what a child left behind even when that dropped its mark).
[[noreturn]] void end_at_once(const std::optional<TerminationWatch::AttachedRun>& run, int status) {
  if (run) (void)kill_scratch_process_groups(run->dir);
  (void)base::kill_own_child_groups();
  ::_exit(status);
}

std::string whole_seconds(std::chrono::milliseconds duration) {
  return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace

AppResult<std::unique_ptr<TerminationWatch>> TerminationWatch::start() {
  if (wake_fd.load() >= 0) {
    return std::unexpected(AppError::config("cannot watch for signals: a watch is already live"));
  }
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(
        AppError::config(fmt::format("cannot watch for signals: {}", base::os_error_text(errno))));
  }
  std::unique_ptr<TerminationWatch> watch(new TerminationWatch());
  watch->wake_read_.reset(fds[0]);
  watch->wake_write_.reset(fds[1]);
  // The handler must never block: a full pipe drops the byte instead.
  const int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(
        AppError::config(fmt::format("cannot watch for signals: {}", base::os_error_text(errno))));
  }
  TerminationWatch* self = watch.get();
  try {
    watch->watcher_ = std::thread([self] { self->watch_signals(); });
    watch->stopper_ = std::thread([self] { self->stop_run(); });
  } catch (...) {
    // The destructor wakes and joins whichever thread did start.
    return std::unexpected(AppError::config(
        fmt::format("cannot watch for signals: {}", failure_text(std::current_exception()))));
  }
  clear_stop_signalled();
  wake_fd.store(fds[1]);
  if (!install_handlers()) {
    const int err = errno;
    wake_fd.store(-1);
    return std::unexpected(
        AppError::config(fmt::format("cannot watch for signals: {}", base::os_error_text(err))));
  }
  return watch;
}

TerminationWatch::~TerminationWatch() {
  if (wake_fd.load() == wake_write_.get() && wake_write_.valid()) {
    restore_handlers();
    wake_fd.store(-1);
    clear_stop_signalled();
  }
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (wake_write_.valid()) {
    const unsigned char byte = kCloseByte;
    (void)!::write(wake_write_.get(), &byte, 1);
  }
  if (watcher_.joinable()) watcher_.join();
  if (stopper_.joinable()) stopper_.join();
}

void TerminationWatch::run_coming() {
  std::lock_guard lock(mutex_);
  run_coming_ = true;
}

void TerminationWatch::attach(std::filesystem::path run_dir, RunId run_id) {
  std::vector<int> pending;
  AttachedRun run{std::move(run_dir), std::move(run_id)};
  {
    std::lock_guard lock(mutex_);
    run_coming_ = true;
    run_ = run;
    pending = std::exchange(pending_member_stops_, {});
  }
  changed_.notify_all();
  for (const int number : pending) stop_member(run, number);
}

std::optional<int> TerminationWatch::first_signal() const {
  std::lock_guard lock(mutex_);
  return first_signal_;
}

std::uint32_t TerminationWatch::settle(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  if (!settled_code_) {
    settled_code_ =
        first_signal_ ? static_cast<std::uint32_t>(kExitSignalBase + *first_signal_) : code;
  } else if (*settled_code_ == 0) {
    settled_code_ = code;
  }
  return *settled_code_;
}

int TerminationWatch::forced_status() const {
  // The status the run already stated in its record; a code past 255 ends as 1, as main maps it.
  if (settled_code_) return *settled_code_ < 256 ? static_cast<int>(*settled_code_) : 1;
  return kExitSignalBase + *first_signal_;
}

void TerminationWatch::watch_signals() {
  try {
    for (;;) {
      unsigned char byte = kCloseByte;
      const ssize_t n = base::retry_on_eintr([&] { return ::read(wake_read_.get(), &byte, 1); });
      if (n <= 0 || byte == kCloseByte) return;
      if (byte == kMemberStopByte) {
        take_member_stop();
        continue;
      }
      std::unique_lock lock(mutex_);
      if (closing_) return;
      if (!first_signal_) {
        first_signal_ = byte;
        // No run yet, nor one being made: nothing to settle, and nothing to wait for (a graph
        // read from a pipe nobody writes would hold this process for good).
        if (!run_coming_) end_at_once(std::nullopt, forced_status());
        lock.unlock();
        changed_.notify_all();
        continue;
      }
      // Asked twice: no time is left for the members to end on their own.
      const std::optional<AttachedRun> run = run_;
      const int status = forced_status();
      lock.unlock();
      end_at_once(run, status);
    }
  } catch (...) {
    report(
        fmt::format("signals are no longer watched: {}", failure_text(std::current_exception())));
  }
}

void TerminationWatch::take_member_stop() {
  // Written whole with its lead byte, so its number is there to read.
  std::array<unsigned char, sizeof(int)> bytes{};
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = base::retry_on_eintr(
        [&] { return ::read(wake_read_.get(), bytes.data() + got, bytes.size() - got); });
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  int number = 0;
  std::memcpy(&number, bytes.data(), sizeof number);
  std::unique_lock lock(mutex_);
  if (closing_) return;
  if (!run_) {
    // Asked before the run was attached: stopped once it is.
    pending_member_stops_.push_back(number);
    return;
  }
  const AttachedRun run = *run_;
  lock.unlock();
  stop_member(run, number);
}

void TerminationWatch::stop_run() {
  try {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closing_ || (first_signal_ && run_); });
    if (closing_) return;
    const AttachedRun run = *run_;
    const auto signalled_at = std::chrono::steady_clock::now();
    lock.unlock();
    // The stop reaches every turn through its driver's own stop, so each tool has the grace it
    // has under the driver alone: the members in this process at once through their flags,
    // anything started later through the stop file, which no launch, turn or provider child goes
    // ahead of. Nothing is signalled from here while the tools clean up.
    // Noted first: a store that will not take the stop file must not let a later wave or firing
    // of this process start a turn the stop should have kept from starting.
    note_run_stopped_here(run.dir);
    if (auto asked = write_stop_file(run.dir, std::nullopt); !asked) {
      report(
          fmt::format("cannot record the stop: {}; the run is stopped all the same, and nothing "
                      "more of it starts",
                      fmt_app_error(asked.error())));
    }
    (void)raise_member_stops(run.dir);

    // Bounded, so the run still ends promptly: whatever of it still runs once the tools' grace
    // is over is ended at once, and said.
    lock.lock();
    if (changed_.wait_until(lock, signalled_at + kStopBound, [&] { return closing_; })) return;
    lock.unlock();
    const KilledScratch killed = kill_scratch_processes_at_once(run.dir);
    if (!killed.found.empty()) {
      report(fmt::format(
          "{} process(es) of the run still ran {} after the signal and were killed: {}",
          killed.found.size(), whole_seconds(kStopBound), base::named_processes_text(killed.found)));
    }
    if (!killed.kept.empty()) {
      report(fmt::format(
          "{} left running: in a process group of the number a member's tool had, which nothing "
          "tells from a later group of the same number",
          base::named_processes_text(killed.kept)));
    }

    // A run that has not settled by now never will on its own: one signal still ends it.
    lock.lock();
    if (changed_.wait_until(lock, signalled_at + kSettleBound, [&] { return closing_; })) return;
    const int status = forced_status();
    lock.unlock();
    report(fmt::format("the run did not settle within {} of the signal; its processes are killed",
                       whole_seconds(kSettleBound)));
    end_at_once(run, status);
  } catch (...) {
    report(fmt::format("cannot stop the run: {}", failure_text(std::current_exception())));
  }
}

}  // namespace tessaloom
