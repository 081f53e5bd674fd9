// The waiting member's rule as a pure function of one look, and the member's trigger and reset
// files, each of which acts once.
#include "app/run/clock_rule.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/fd_io.hpp"
#include "base/fs/os_error.hpp"
#include "base/time/clock.hpp"

namespace tessaloom {

ClockDecision decide_clock_step(const ClockLook& look) {
  ClockDecision decision;
  decision.deadline = base::steady_after(look.start, look.period);
  decision.next_look = decision.deadline;
  if (look.stop) {
    decision.step = ClockStep::Stop;
  } else if (look.quiet) {
    decision.step = ClockStep::Quiet;
  } else if (look.reset) {
    decision.step = ClockStep::Reset;
    decision.deadline = base::steady_after(look.now, look.period);
    decision.next_look = base::steady_after(look.now, kClockTick);
  } else if (look.trigger || look.now >= decision.deadline) {
    decision.step = ClockStep::Fire;
  } else {
    decision.step = ClockStep::Wait;
  }
  return decision;
}

namespace {

std::optional<SignalEntryIdentity> identity_at(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return SignalEntryIdentity{status.st_dev, status.st_ino, status.st_ctim.tv_sec,
                             status.st_ctim.tv_nsec};
}

// The entries that acted but could not be removed, by path: at most one per signal file of the
// run, so it never grows past the run's members.
class UnremovableEntries {
 public:
  bool remembered(const std::filesystem::path& path, const SignalEntryIdentity& identity) {
    std::scoped_lock lock(mutex_);
    const auto found = entries_.find(path.native());
    return found != entries_.end() && found->second == identity;
  }
  // Whether the entry is new to the memory (an entry seen to fail again is not).
  bool remember(const std::filesystem::path& path, const SignalEntryIdentity& identity) {
    std::scoped_lock lock(mutex_);
    auto [at, inserted] = entries_.try_emplace(path.native(), identity);
    if (inserted || at->second == identity) return inserted;
    at->second = identity;
    return true;
  }
  void forget(const std::filesystem::path& path) {
    std::scoped_lock lock(mutex_);
    entries_.erase(path.native());
  }

 private:
  std::mutex mutex_;
  std::map<std::string, SignalEntryIdentity> entries_;
};

UnremovableEntries& unremovable_entries() {
  static UnremovableEntries entries;
  return entries;
}

}  // namespace

ScheduleSignalFiles::ScheduleSignalFiles(const std::filesystem::path& signals,
                                         std::string_view member)
    : trigger_(schedule_signal_path(signals, member, ScheduleSignal::Trigger)),
      reset_(schedule_signal_path(signals, member, ScheduleSignal::Reset)) {}

const std::filesystem::path& ScheduleSignalFiles::path_of(ScheduleSignal kind) const {
  return kind == ScheduleSignal::Trigger ? trigger_ : reset_;
}

std::optional<FreshSignal> ScheduleSignalFiles::fresh(ScheduleSignal kind) const {
  const std::filesystem::path& path = path_of(kind);
  const auto identity = identity_at(path);
  if (!identity) {
    unremovable_entries().forget(path);
    return std::nullopt;
  }
  if (unremovable_entries().remembered(path, *identity)) return std::nullopt;
  return FreshSignal{kind, *identity};
}

void ScheduleSignalFiles::take(const FreshSignal& seen) const {
  const std::filesystem::path& path = path_of(seen.kind);
  // Gone already, or another entry in its place that has not acted: that one waits for its look.
  if (identity_at(path) != seen.identity) return;
  std::error_code error;
  std::filesystem::remove(path, error);
  if (!error || error == std::errc::no_such_file_or_directory) return;
  // Remembered as the look saw it: another entry that stands there by now is still fresh.
  if (!unremovable_entries().remember(path, seen.identity)) return;
  (void)base::write_all(STDERR_FILENO,
                        fmt::format("tessaloom: cannot remove {}: {}; it has acted once and is "
                                    "passed over until another file takes its place\n",
                                    base::path_text(path), error.message()));
}

}  // namespace tessaloom
