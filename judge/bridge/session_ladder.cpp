// The session and control fallbacks of a `bridlewick` turn, for either side.
#include "judge/bridge/session_ladder.hpp"

#include <fmt/format.h>

#include "judge/bridge/bridge_state.hpp"

namespace vantorel {

// Asking for control counts for nothing without a session, because control is addressed through
// one.
SessionAttempt first_session_attempt(bool has_session, bool controlled) {
  if (!has_session) return SessionAttempt::no_session;
  return controlled ? SessionAttempt::controlled : SessionAttempt::session;
}

// Steps only go down: controlled leads to session or no_session, session to no_session, and
// no_session to nothing. That keeps the loop in climb_session_ladder to three attempts at most. An
// empty answer makes the loop return the failed result as it stands.
std::optional<SessionAttempt> attempt_after_refusal(const SessionLadder& ladder,
                                                    SessionAttempt failed,
                                                    const ProviderError& error) {
  auto sink = [&](const std::string& line) { emit_warning(ladder.warn, line); };
  switch (failed) {
    case SessionAttempt::controlled:
      if (error_mentions_turn_control(error)) {
        warn_no_turn_control(ladder.slot, render_provider_error(error), sink);
        return SessionAttempt::session;
      }
      // The session itself was refused here, so the session rung is skipped: it would only ask for
      // the same thing again. The one warning names both losses.
      if (error_mentions_no_session(error)) {
        warn_no_turn_control(
            ladder.slot,
            fmt::format("the {} harness does not support --session, which --control needs for an "
                        "address",
                        ladder.slot.side),
            sink);
        return SessionAttempt::no_session;
      }
      return std::nullopt;
    case SessionAttempt::session:
      if (!error_mentions_no_session(error)) return std::nullopt;
      warn_once(ladder.slot,
                fmt::format("vantorel: warning — the {} harness does not support --session; "
                            "retrying without it{}",
                            ladder.slot.side, ladder.retry_note),
                sink);
      return SessionAttempt::no_session;
    case SessionAttempt::no_session:
      return std::nullopt;
  }
  return std::nullopt;
}

// Reads the slot after the run has finished, so the turn's report must already have been recorded
// there by record_turn_outcome.
void record_controlled_success(const SessionLadder& ladder) {
  require_control_socket(ladder.slot, ladder.cwd,
                         [&](const std::string& line) { emit_warning(ladder.warn, line); });
}

}  // namespace vantorel
