// A stopped turn's ending, decided once for every path that runs a turn: each path reaches the
// stop its own way (a line that ended it, an exit, a failed result line, a dialogue's end, a
// server's word), and none of those is what the turn came to.
#include "driver/domain/turn/stopped_turn.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/domain/turn/run_result.hpp"

namespace bridlewick {
namespace {

// How far the turn had come when it was stopped.
std::string_view progress_words(bool answered, bool worked) {
  if (answered) return "after it had begun its answer; its text is what it had said by then";
  if (worked) return "while it worked, before it gave an answer";
  return "before it gave an answer";
}

}  // namespace

std::string stopped_turn_words(const std::string& harness_id, TurnStopKind kind, bool answered,
                               bool worked) {
  const std::string_view progress = progress_words(answered, worked);
  if (kind == TurnStopKind::Interrupt) {
    return fmt::format("harness `{}` stopped its turn on an interrupt {}", harness_id, progress);
  }
  return fmt::format(
      "harness `{}` was cancelled: bridlewick stopped its turn {}. Suggestion: re-run when the "
      "work should complete",
      harness_id, progress);
}

void settle_stopped_turn(RunResult& result, const TurnStop& stop) {
  result.status = TurnStatus::Cancelled;
  // Whatever ended its tool came with our stop, and is no signal from outside.
  result.signal.reset();
  const bool worked = !shows_no_work(result);
  if (stop.words && !base::is_blank(*stop.words)) {
    result.error = *stop.words;
  } else {
    const bool answered = result.text && !base::is_blank(*result.text);
    result.error = stopped_turn_words(result.harness_id, stop.kind, answered, worked);
  }
  if (!result.failure_kind) result.work = worked ? WorkDone::Done : WorkDone::None;
}

}  // namespace bridlewick
