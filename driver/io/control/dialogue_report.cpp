// The dialogue's results folded into the turn's RunResult after the turn.
#include "driver/io/control/dialogue_report.hpp"

#include <fmt/format.h>

#include "driver/domain/adapters/output/failure_classification.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/domain/turn/run_result.hpp"
#include "driver/domain/turn/stopped_turn.hpp"
#include "driver/io/control/live_turn.hpp"

namespace bridlewick {
namespace {

// A dialogue that ran to its end without an answer did not succeed: its failure in its own words,
// a turn stopped on an interrupt before it answered, or a turn that ended with nothing to say.
void settle_dialogue_ending(RunResult& result, const LiveTurn::DialogueOutcome& outcome) {
  const bool answered = result.text && !result.text->empty();
  if (outcome.failure) {
    result.status = TurnStatus::Nonzero;
    result.error = fmt::format("harness `{}` {}", result.harness_id, *outcome.failure);
    // The cause its own form names (a notice's HTTP status), else the one its words name as
    // another tool's failure text would.
    if (!result.failure_kind) {
      if (auto kind = outcome.failure_kind ? outcome.failure_kind
                                           : classify_failure_keywords(*outcome.failure)) {
        result.failure_kind = *kind;
        result.failure_kind_source = outcome.source;
      }
    }
  } else if (answered) {
    return;
  } else if (outcome.turn_status == "interrupted") {
    result.status = TurnStatus::Cancelled;
    result.error =
        fmt::format("harness `{}` stopped its turn on an interrupt before it gave an answer",
                    result.harness_id);
  } else {
    result.status = TurnStatus::Nonzero;
    result.error = fmt::format("harness `{}` ended its turn without an answer", result.harness_id);
  }
  if (!result.failure_kind) result.work = shows_no_work(result) ? WorkDone::None : WorkDone::Done;
}

}  // namespace

void report_dialogue_turn(RunResult& result, const LiveTurn& live_turn) {
  if (!live_turn.holds_dialogue()) {
    // A stream-json turn an interrupt stopped: claude ends it with a failed result line whose
    // only words are its own diagnostics ("[ede_diagnostic] result_type=user ..."), or with none,
    // which are no failure of the turn but the stop it was asked for. The run's own stop, taken
    // as well, said already how the tool ended.
    if (result.status != TurnStatus::Cancelled && live_turn.stopped_by_interrupt()) {
      settle_stopped_turn(result, TurnStop{TurnStopKind::Interrupt, std::nullopt});
    }
    return;
  }
  result.session_id = live_turn.dialogue_session_id();
  result.observed_model = live_turn.dialogue_model();
  // The turn's answer is what the dialogue collected; its output is protocol framing, never text.
  if (auto text = live_turn.dialogue_final_text()) {
    result.text = std::move(text->first);
    result.text_source = std::move(text->second);
  } else {
    result.text.reset();
    result.text_source.reset();
  }
  // What the turn spent is what the dialogue was told, as its output is protocol framing: a
  // dialogue that was told nothing spent an unknown amount, every counter null, and leaves what
  // its session has reached unknown too.
  const std::optional<LiveTurn::DialogueOutcome> outcome = live_turn.dialogue_outcome();
  if (outcome) {
    result.usage = outcome->usage.value_or(Usage{});
    result.usage_source.reset();
    if (outcome->usage) result.usage_source = outcome->usage_source;
    result.usage_refused.insert(result.usage_refused.end(), outcome->usage_refused.begin(),
                                outcome->usage_refused.end());
    // The thread's or session's running total, which a named session's record keeps so that a
    // later turn of it (controlled or not) counts on from it.
    result.session_usage = outcome->thread_total;
  }
  // Our stop was taken: the turn is cancelled whatever the harness said of its end, with what it
  // said and was billed. One stopped before its prompt went out never ran.
  if (outcome && outcome->stopped) {
    std::optional<std::string> words;
    if (!outcome->prompted) {
      words = fmt::format(
          "harness `{}` was stopped on an interrupt as it started, before its prompt went out",
          result.harness_id);
      result.attempts = 0;
    }
    settle_stopped_turn(result, TurnStop{TurnStopKind::Interrupt, std::move(words)});
    return;
  }
  // The run's stop, taken while the tool started, ended it before its prompt went out: the tool
  // was started, but the turn never ran, and has no session to give.
  if (outcome && result.status == TurnStatus::Cancelled && !outcome->prompted) {
    result.attempts = 0;
  }
  if (auto mismatch = live_turn.dialogue_model_mismatch()) {
    result.status = TurnStatus::Nonzero;
    result.failure_kind = FailureKind::ModelMismatch;
    result.exit_code.reset();
    result.work.reset();
    result.text_source = mismatch->source;
    result.failure_kind_source = mismatch->source;
    result.error = fmt::format(
        "harness `{}` reported it would run this turn under \"{}\", not the requested \"{}\", so "
        "the turn was "
        "refused before it started",
        result.harness_id, mismatch->reported, mismatch->requested);
    return;
  }
  // A child stopped, timed out or failed on its own keeps the ending it had.
  if (outcome && result.status == TurnStatus::Ok) settle_dialogue_ending(result, *outcome);
}

}  // namespace bridlewick
