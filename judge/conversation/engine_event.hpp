// What the engine reports to its host while a conversation runs, and the host's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "driver/domain/turn/action_event.hpp"
#include "driver/domain/turn/left_process.hpp"
#include "driver/domain/turn/usage.hpp"
#include "judge/engine/queries.hpp"
#include "judge/engine/transcript.hpp"

namespace vantorel {

// What the engine reports to its host's observer, in this order of variants.
struct EngineEvent {
  // A party's turn began; `instruction` is the message it answers. Times are RFC 3339 UTC texts
  // with milliseconds.
  struct TurnStarted {
    std::string started_at;
    std::string instruction;
    std::uint64_t turn = 0;
    MessageRole role = MessageRole::assistant;
  };
  // A tool event streamed from the worker's live turn.
  struct Tool {
    ToolEvent tool_event;
    std::uint64_t turn = 0;
  };
  // A driver event streamed from the worker's live turn, as streamed.
  struct Action {
    bridlewick::ActionEvent event;
    std::uint64_t turn = 0;
  };
  // The worker's reply (`assistant`) or the supervisor's next instruction (`user`).
  struct Message {
    std::string text;
    std::uint64_t turn = 0;
    MessageRole role = MessageRole::assistant;
  };
  // A party's turn ended; `usage` is the worker turn's own, or the supervisor turn's totals. A
  // worker turn that failed ends so too, with what it spent and why it was lost.
  struct TurnCompleted {
    std::string started_at;
    std::string finished_at;
    std::uint64_t turn = 0;
    std::optional<bridlewick::Usage> usage;
    MessageRole role = MessageRole::assistant;
    std::optional<LostTurn> lost;
    // What the worker's tool left running on purpose; the run's end still ends it.
    std::vector<bridlewick::LeftProcess> left_running;
  };
  // One panel judge's part in a supervisor turn's decision.
  struct JudgeDecided {
    std::string judge;
    std::string kind;
    std::string reason;
    std::uint64_t turn = 0;
    std::string decision;
  };
  // A tool event of a judge's call during a supervisor turn.
  struct JudgeTool {
    std::string judge;
    ToolEvent tool_event;
    std::uint64_t turn = 0;
  };

  // An operator interrupted the worker's turn and redirected it to `input`, told once the turn
  // ended, before its reply (the reply answers the last redirection of the turn), or before its
  // failure is dealt with when the turn failed.
  struct Redirected {
    std::string input;
    std::uint64_t turn = 0;
  };

  std::variant<TurnStarted, Tool, Action, Message, TurnCompleted, JudgeDecided, JudgeTool,
               Redirected>
      value;
};

// The host's callback: called synchronously on the engine's thread with every event; it may
// block, and answers true to ask the engine to stop.
using ConversationObserver = std::function<bool(const EngineEvent&)>;

}  // namespace vantorel
