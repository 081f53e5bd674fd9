#pragma once

#include <optional>
#include <string>

namespace bridlewick {

struct RunResult;

// Which stop of ours a turn took.
enum class TurnStopKind {
  // The run's stop: `cancel`, `cancel --kill`, Ctrl-C, SIGTERM, a condemnation, the run's stop
  // bound. The run ends with it.
  Cancel,
  // An interrupt without input on the control socket: the turn is stopped, the run goes on.
  Interrupt,
};

// A stop of ours that a turn took, with what the path that carried it out knows of it.
struct TurnStop {
  TurnStopKind kind = TurnStopKind::Cancel;
  // How the path ended the tool or the turn, as a whole sentence of its own ("`claude` was
  // cancelled: bridlewick asked it to stop (SIGTERM) and it ended within the 5 s it was given"),
  // or none: the stop is then said in its own words, by what the turn had given by then.
  std::optional<std::string> words;
};

// The one place that decides how a turn our stop was taken on ended, whichever path ran it and
// whatever that path reached (a line that ended it, an exit, a failed result line the tool
// printed about the stop, a deadline that passed meanwhile, a failed wait): its status is
// `cancelled`, never ok, nonzero, timeout or spawn-error. What the turn said (`text`) and what it
// spent (`usage`, `session_usage`) are kept as read; its exit code and a failure kind its words
// named before the stop are kept too, as facts of the turn. Its `error` becomes the stop's words,
// and `work` says whether it had done any, as for any turn that did not succeed without a
// classified cause.
void settle_stopped_turn(RunResult& result, const TurnStop& stop);

// The stop's own words for a turn of `harness_id` that had given `answered` text and done
// `worked` work by then: what `settle_stopped_turn` writes when the path gave none.
std::string stopped_turn_words(const std::string& harness_id, TurnStopKind kind, bool answered,
                               bool worked);

}  // namespace bridlewick
