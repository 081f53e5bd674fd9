// The one interface through which the judging engine asks for every role of a conversation and
// reads back what the calls left behind. Each provider kind implements it; a panel nests them.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/domain/turn/action_event.hpp"
#include "judge/engine/queries.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/error/provider_error.hpp"
#include "judge/evidence/evidence_context.hpp"
#include "judge/provider_base/provider_records.hpp"
#include "judge/provider_base/role_results.hpp"
#include "judge/skill/skill.hpp"

namespace vantorel {

// The conversation so far, oldest message first.
using Conversation = std::vector<TranscriptMessage>;

// Offered each tool event of a worker turn; true asks the turn to stop.
using ToolStopCallback = std::function<bool(const ToolEvent&)>;
// Offered each streamed driver event of a worker turn; true asks the turn to stop.
using ActionSink = std::function<bool(const bridlewick::ActionEvent&)>;

// A provider of one kind, owning everything below it. The engine drives one provider from one
// thread at a time; a panel calls each judge under the judge's own lock. Bookkeeping operations
// (1 to 11) never fail. Operations named `take_...` move their state out and leave it empty; the
// others copy. A kind that cannot serve a role answers `Invalid` before attempting anything.
class Provider {
 public:
  virtual ~Provider() = default;

  // 1. Whether every judging role is served by command providers only (a worker turn that failed
  // with a classified error may then be handed to the supervisor as a lost turn).
  virtual bool is_command_only() const = 0;

  // 2. Empties the per-conversation records: turn and process records, both sides' turn
  // control, pending judge-side state and a panel's judge decisions.
  virtual void reset() = 0;

  // 3. A copy of the turns it ran, in run order (a panel of two or more labels each judge's).
  virtual std::vector<TurnRecord> turn_records() const = 0;

  // 4. A copy of the children it started, in start order (labelled like `turn_records`).
  virtual std::vector<ProcessRecord> process_records() const = 0;

  // 5. The worker side's live-turn control after its last turn; none until a turn recorded one.
  virtual std::optional<TurnControl> worker_turn_control() const = 0;

  // 6. The supervisor side's live-turn control after its last turn.
  virtual std::optional<TurnControl> supervisor_turn_control() const = 0;

  // 7. Moves out the judge decisions that completion decisions recorded (a panel only).
  virtual std::vector<JudgeDecisionRecord> take_judge_decisions() = 0;

  // 8. Names the sessions and history of later turns; none clears the scope.
  virtual void set_history_scope(const std::optional<HistoryScope>& scope) = 0;

  // 9. The judge label its judge-side turns carry (a panel sets it on each judge).
  virtual void set_label(const std::string& label) = 0;

  // 10. Moves out what it kept of its last judge-side call.
  virtual std::optional<JudgeTurnState> take_turn_state() = 0;

  // 11. Moves out the tool events of its judge-side turns, under their label; empty when none.
  virtual std::vector<LabelledEvents> take_labelled_events() = 0;

  // 12. One worker turn over the conversation, under the history name when given.
  virtual std::expected<AgentReply, ProviderError> respond(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name) = 0;

  // 13. As `respond`, offering the turn's tool events to `stop`; the reply is whole either way.
  virtual std::expected<AgentReply, ProviderError> respond_with_stop(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name, const ToolStopCallback& stop) = 0;

  // 14. As `respond`, offering the turn's driver events to `sink` as they stream (or, for a
  // command, each reply event afterwards) until it answers true.
  virtual std::expected<AgentReply, ProviderError> respond_observed(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name, const ActionSink& sink) = 0;

  // 15. The simulated user's next message.
  virtual std::expected<UserReply, ProviderError> play_user(
      const std::string& persona, const Conversation& conversation,
      const std::optional<std::string>& history_name) = 0;

  // 16. The completion decision, without evidence.
  virtual std::expected<SupervisorAnswer, ProviderError> supervise(
      const SupervisorQuery& query, const Conversation& conversation,
      const std::optional<std::string>& history_name) = 0;

  // 17. The completion decision with the evidence the judge may read.
  virtual std::expected<SupervisorAnswer, ProviderError> supervise_with_evidence(
      const SupervisorQuery& query, const Conversation& conversation,
      const std::optional<std::string>& history_name, const EvidenceContext& evidence) = 0;

  // 18. A verdict on one criterion, without evidence.
  virtual std::expected<Verdict, ProviderError> judge(const JudgeQuery& query,
                                                      const Conversation& conversation) = 0;

  // 19. A verdict with evidence.
  virtual std::expected<Verdict, ProviderError> judge_with_evidence(
      const JudgeQuery& query, const Conversation& conversation,
      const EvidenceContext& evidence) = 0;

  // 20. A written assessment answering the request text, without evidence.
  virtual std::expected<Assessment, ProviderError> assess(const std::string& request,
                                                          const Conversation& conversation) = 0;

  // 21. A written assessment with evidence.
  virtual std::expected<Assessment, ProviderError> assess_with_evidence(
      const std::string& request, const Conversation& conversation,
      const EvidenceContext& evidence) = 0;
};

}  // namespace vantorel
