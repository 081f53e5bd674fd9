// What the engine keeps for one conversation, from the provider tree's building to the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "judge/conversation/conversation_outcome.hpp"
#include "judge/conversation/conversation_plan.hpp"
#include "judge/engine/queries.hpp"
#include "judge/note/note_inbox.hpp"
#include "judge/provider_base/provider.hpp"

namespace vantorel {

// One conversation's working state. Only the engine's thread touches it; the note inbox is the
// one part shared with another thread, and it has its own lock.
struct ConversationState {
  std::string session;
  std::uint64_t launch = 1;  // as ConversationPlan::launch
  std::uint32_t max_turns = 8;
  bool settle_on_noop = true;
  std::unique_ptr<Provider> provider;
  std::shared_ptr<SpawnHook> spawn_hook;
  LostTurnPacing lost_turn_pacing;
  HostWaitHooks host_waits;
  std::optional<NoteInbox> note_inbox;
  std::vector<DeliveredNote> delivered_notes;  // every note accepted, in acceptance order
  std::optional<std::string> worktree;
  std::vector<std::string> artifacts;
  std::vector<JudgeDecisionTurn> judge_decisions;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  bool loop_opened = false;
  // Set when the loop ends on a worker turn that failed, with the records that turn left; none
  // when it ends on a judge's failure.
  std::optional<std::vector<TurnRecord>> failed_worker_turn;
  // Set when the loop ends on a failure: the transcript and the worker's spend it had by then.
  std::vector<TranscriptMessage> failed_transcript;
  std::optional<bridlewick::Usage> failed_usage;
};

}  // namespace vantorel
