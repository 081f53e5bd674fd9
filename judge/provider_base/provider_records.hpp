// The records a provider leaves behind its role calls for the engine to read back: turns it ran,
// children it started, live-turn control of each side, a judge's last-call state and a panel
// judge's part in a completion decision.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/domain/turn/usage.hpp"
#include "judge/engine/history_scope.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/provider_base/turn_attribution.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

// Which side of the conversation a turn served.
enum class TurnSide { neither, worker, judge };

// One role turn a provider ran as the engine reads it: the provider's attribution of the turn
// (timing, usage, harness candidates) with the side it served and, inside a panel, the judge it
// belongs to. Providers that run no recorded turns (command) have none.
struct TurnRecord {
  TurnSide side = TurnSide::neither;
  TurnAttribution attribution;
  std::optional<std::string> judge_label;  // set by a panel of two or more judges

  bool operator==(const TurnRecord&) const = default;
};

// One child a provider started; a panel of two or more judges sets `judge_label`.
using ProcessRecord = SpawnedProcess;

// Where an operator's interrupt reaches a live turn.
struct TurnAddress {
  std::string session;
  std::string session_dir;
  std::string cwd;

  bool operator==(const TurnAddress&) const = default;
};

// The live-turn control of one side after its last turn: reachable at an address, or not, and
// why.
struct TurnControl {
  struct Open {
    TurnAddress address;
    bool operator==(const Open&) const = default;
  };
  struct Unavailable {
    std::string reason;
    bool operator==(const Unavailable&) const = default;
  };

  std::variant<Open, Unavailable> value;

  bool operator==(const TurnControl&) const = default;
};

// What a judge-side provider kept of its last call: the posture and tool events of its
// supervisor turns (a driver-backed judge), or the history id and labels of its last lint run.
struct JudgeTurnState {
  std::optional<PostureRecord> posture;
  std::vector<ToolEvent> tool_events;
  std::optional<std::string> history_id;
  std::map<std::string, std::string> labels;

  bool operator==(const JudgeTurnState&) const = default;
};

// The tool events of a provider's judge-side turns under the label they belong to.
struct LabelledEvents {
  std::string label;
  std::vector<ToolEvent> events;

  bool operator==(const LabelledEvents&) const = default;
};

// One judge's part in a panel's completion decision: its label and kind word, the decision word
// ("done", "continue", "no_instruction", "unparseable" or "error"), the decision's text and the
// judge's state taken right after its call.
struct JudgeDecisionRecord {
  std::string label;
  std::string kind;
  std::string decision;
  std::string text;
  std::optional<JudgeTurnState> turn_state;

  bool operator==(const JudgeDecisionRecord&) const = default;
};

}  // namespace vantorel
