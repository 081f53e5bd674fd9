#pragma once

// The one rule of a scheduled member that waits for its next turn, kept by the run's scheduler
// for a member whose clock waits and by a judge member's hold between two turns: how one look is
// weighed, how soon the next may come, and how the member's trigger and reset files are taken.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/runstore/signals.hpp"

namespace tessaloom {

// The clock's wait: the least time between two looks at one member that something made (a reset,
// the end of a firing), and the pace of a keeper that cannot be told of changes. A file that
// keeps coming back can therefore cost at most one step a tick, never a loop.
inline constexpr std::chrono::milliseconds kClockTick{100};

// What one look at a waiting member found. Its keeper gathers the facts (signal files, the run's
// state, its own flags); the rule only weighs them.
struct ClockLook {
  // A stop stands: the run's or the member's stop file, or the keeper was told to stop.
  bool stop = false;
  // The run went quiet, where that ends this member's wait.
  bool quiet = false;
  // A reset file stands and the schedule honours resets.
  bool reset = false;
  // A trigger file stands, or something else fires the member at once (a note taken).
  bool trigger = false;
  // The wait began at `start` and lasts `period`; `now` is the look's instant.
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds period{0};
  std::chrono::steady_clock::time_point now;
};

// What happens to the member now, in the rule's order: a stop ends it, then a quiet run; a reset
// restarts its wait from `now` (the file consumed); a trigger or an elapsed period fires it;
// otherwise it waits.
enum class ClockStep { Stop, Quiet, Reset, Fire, Wait };

struct ClockDecision {
  ClockStep step = ClockStep::Wait;
  // When the period ends (`start + period`, the latest instant when that would not fit); set for
  // every step.
  std::chrono::steady_clock::time_point deadline;
  // When the keeper looks next unless told of a change: the deadline for Wait; for Reset one
  // tick after the look, so a trigger that stood beside the reset fires in the following look
  // and the period restarted from `now` is waited for after it.
  std::chrono::steady_clock::time_point next_look;
};

ClockDecision decide_clock_step(const ClockLook& look);

// Which entry stood at a signal file's path: a new file there, even one written over the old,
// differs in its inode or its change time.
struct SignalEntryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  long long change_seconds = 0;
  long change_nanoseconds = 0;

  bool operator==(const SignalEntryIdentity&) const = default;
};

// An entry a look found that has not acted yet: its kind and which entry it was, so that taking it
// takes that entry and no other that came in its place since.
struct FreshSignal {
  ScheduleSignal kind = ScheduleSignal::Trigger;
  SignalEntryIdentity identity;
};

// One member's trigger and reset files, as the keeper of its clock reads and takes them. Each
// entry acts once: it is removed before it acts, and an entry that cannot be removed (a non-empty
// directory of that name, a signals directory the run may not write) is remembered by its
// identity and passed over until another entry stands in its place; one line on standard error
// names it and the error. Read and remembered again at every look, such an entry would buy a turn
// or a reset each time.
//
// What an entry did is remembered for the whole process, not by one keeper: a judge member's
// clock fires it once and its hold then reads the same files.
class ScheduleSignalFiles {
 public:
  ScheduleSignalFiles(const std::filesystem::path& signals, std::string_view member);

  // The entry of this kind that stands and has not acted yet (any kind of file), if any.
  std::optional<FreshSignal> fresh(ScheduleSignal kind) const;

  // Takes the entry a look found, before it acts: removes it, or remembers it when it cannot be
  // removed. An entry that stands in its place by now is another one, which has not acted: it is
  // left alone for the next look.
  void take(const FreshSignal& seen) const;

 private:
  const std::filesystem::path& path_of(ScheduleSignal kind) const;

  std::filesystem::path trigger_;
  std::filesystem::path reset_;
};

}  // namespace tessaloom
