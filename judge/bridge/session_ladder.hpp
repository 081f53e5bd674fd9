#pragma once

// The fallbacks of a `bridlewick` turn that asked for a session, and for control with it: the
// driver refuses control for a harness that has none and `--session` for a harness that keeps no
// sessions, and the turn is then tried again without what was refused. The worker's side and the
// judge side climb the same ladder.

#include <optional>
#include <string_view>

#include "judge/bridge/control_slot.hpp"
#include "judge/error/provider_error.hpp"

namespace vantorel {

// The attempts of one turn, in the order they are tried.
enum class SessionAttempt { controlled, session, no_session };

// The first attempt of a turn: none without a session, else with control when it is asked for.
SessionAttempt first_session_attempt(bool has_session, bool controlled);

// One side's ladder: its control slot, the directory a controlled turn is addressed under, where
// its warning lines go, and what the "retrying without it" warning adds at its end.
struct SessionLadder {
  TurnControlSlot& slot;
  std::string_view cwd;
  const WarningLine& warn;
  std::string_view retry_note;
};

// The attempt that follows a failed one, after the warning the refusal earns; none when the error
// is the turn's own. A refusal of control (which the test for it recognises first) leads from the
// controlled attempt to the session alone, a refusal of `--session` to no session.
std::optional<SessionAttempt> attempt_after_refusal(const SessionLadder& ladder,
                                                    SessionAttempt failed,
                                                    const ProviderError& error);

// After a controlled attempt that succeeded: the address its report left, or unavailable.
void record_controlled_success(const SessionLadder& ladder);

// Runs `run(attempt)` from `first` on, each attempt at most once; the result is that of the
// attempt that ended the ladder.
template <class Run>
auto climb_session_ladder(const SessionLadder& ladder, SessionAttempt first, Run&& run) {
  for (SessionAttempt attempt = first;;) {
    auto result = run(attempt);
    if (result) {
      if (attempt == SessionAttempt::controlled) record_controlled_success(ladder);
      return result;
    }
    const std::optional<SessionAttempt> next =
        attempt_after_refusal(ladder, attempt, result.error());
    if (!next) return result;
    attempt = *next;
  }
}

}  // namespace vantorel
