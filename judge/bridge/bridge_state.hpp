#pragma once

// The per-conversation state of the providers that run turns of their own: what a `bridlewick`
// provider keeps between role calls, and the judge turn state an llmlint run leaves too.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "judge/bridge/control_slot.hpp"
#include "judge/bridge/turn_attribution.hpp"
#include "judge/engine/history_scope.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/provider/provider_records.hpp"

namespace vantorel {

struct JudgeEnvironment;

// A `bridlewick` provider's state between calls. A provider serves one call at a time (a panel
// puts each judge's provider behind its own lock), so plain members do.
struct BridlewickState {
  std::optional<std::string> label;
  std::optional<HistoryScope> scope;
  std::uint64_t judge_turn = 0;
  std::optional<PostureRecord> current_posture;  // set only for the length of one judge turn
  JudgeTurnState turn_state;
  std::vector<TurnAttribution> run_records;
  TurnControlSlot agent{"agent", {}, {}, false};
  TurnControlSlot judge{"judge", {}, {}, false};
  // Where warning lines go (standard error when empty) and what posture lookups read (the live
  // process when absent).
  WarningLine warn;
  std::shared_ptr<const JudgeEnvironment> environment;
};

// The state of an llmlint provider: its label and session (the `judge` and `session` labels of
// its runs), a record per completed run, and the last run until the engine takes it.
struct LlmlintState {
  std::optional<std::string> label;
  std::optional<std::string> session;
  std::vector<TurnAttribution> run_records;
  std::optional<JudgeTurnState> last_run;
};

// Writes one warning line through `warn`, or to standard error (with its line feed, in one
// write) when no sink is set.
void emit_warning(const WarningLine& warn, const std::string& line);

}  // namespace vantorel
