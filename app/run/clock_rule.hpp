#pragma once

// The one rule of a scheduled member that waits for its next turn, kept by the run's scheduler
// for a member whose clock waits and by a judge member's hold between two turns.

#include <chrono>

namespace tessaloom {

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
// restarts its wait (its keeper looks again at once, the file consumed); a trigger or an elapsed
// period fires it; otherwise it waits until `deadline`.
enum class ClockStep { Stop, Quiet, Reset, Fire, Wait };

struct ClockDecision {
  ClockStep step = ClockStep::Wait;
  // When the period ends (`start + period`, the latest instant when that would not fit); set for
  // every step, read for Wait.
  std::chrono::steady_clock::time_point deadline;
};

ClockDecision decide_clock_step(const ClockLook& look);

}  // namespace tessaloom
