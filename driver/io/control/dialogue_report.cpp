// The dialogue's results folded into the turn's RunResult after the turn.
#include "driver/io/control/dialogue_report.hpp"

#include <fmt/format.h>

#include "driver/domain/turn/run_result.hpp"
#include "driver/io/control/live_turn.hpp"

namespace bridlewick {

void report_dialogue_turn(RunResult& result, const LiveTurn& live_turn) {
  if (!live_turn.holds_dialogue()) return;
  result.session_id = live_turn.dialogue_session_id();
  result.observed_model = live_turn.dialogue_model();
  if (auto text = live_turn.dialogue_final_text()) {
    result.text = std::move(text->first);
    result.text_source = std::move(text->second);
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
  }
}

}  // namespace bridlewick
