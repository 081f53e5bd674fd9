// The llmlint kind behind the provider interface: a judge whose verdict and completion decision
// are one lint run each over the worker's tree. It plays no worker, no user and writes no
// assessment.
#include "judge/llmlint/llmlint_role_provider.hpp"

#include <utility>

#include "judge/bridge/harness_turn_records.hpp"
#include "judge/llmlint/llmlint_provider.hpp"

namespace vantorel {
namespace {

// An llmlint judge sits on a panel, which never asks it for these roles; asked alone, it says so.
constexpr std::string_view kNoAgentTurn = "runs no agent turn";
// Handed to `llmlint_refusal` as the `what` that says which role was asked for, so it has to read
// as the verb phrase of a sentence about the judge.
constexpr std::string_view kNoUser = "cannot play the simulated user";
constexpr std::string_view kNoAssessment = "writes no assessment";

// Holds one `LlmlintProvider` and passes it by reference to the free llmlint functions, so the
// label, the session and the last run persist between calls. The roles it does not serve return a
// refusal without touching that state.
class LlmlintRoleProvider final : public Provider {
 public:
  explicit LlmlintRoleProvider(LlmlintProvider state) : state_(std::move(state)) {}

  bool is_command_only() const override { return false; }
  void reset() override { reset_llmlint_provider(state_); }

  // Rebuilt from the run records on each call. Reading consumes nothing, unlike `take_turn_state`.
  std::vector<TurnRecord> turn_records() const override {
    return turn_records_from_runs(state_.state.run_records);
  }
  std::vector<ProcessRecord> process_records() const override { return state_.spawn.spawned; }
  // Neither control exists, so callers must cope with an empty one: even a supervisor decision
  // here is a single lint run, not a turn.
  std::optional<TurnControl> worker_turn_control() const override { return std::nullopt; }
  std::optional<TurnControl> supervisor_turn_control() const override { return std::nullopt; }
  std::vector<JudgeDecisionRecord> take_judge_decisions() override { return {}; }
  // Only the session of the scope is kept. A missing scope still reaches the setter, as no
  // session, instead of leaving the earlier one in place.
  void set_history_scope(const std::optional<HistoryScope>& scope) override {
    set_llmlint_session(state_, scope ? std::optional(scope->session) : std::nullopt);
  }
  void set_label(const std::string& label) override { set_llmlint_label(state_, label); }
  // The last run is moved out, so a second call yields nothing until another lint run has
  // completed.
  std::optional<JudgeTurnState> take_turn_state() override {
    return take_llmlint_turn_state(state_);
  }
  std::vector<LabelledEvents> take_labelled_events() override { return {}; }

  // The refusal is the whole result of all three respond variants: the stop callback and the
  // action sink of the two below are never called.
  std::expected<AgentReply, ProviderError> respond(const Skill&, const Conversation&,
                                                   const std::optional<std::string>&) override {
    return std::unexpected(llmlint_refusal(kNoAgentTurn));
  }
  std::expected<AgentReply, ProviderError> respond_with_stop(const Skill&, const Conversation&,
                                                             const std::optional<std::string>&,
                                                             const ToolStopCallback&) override {
    return std::unexpected(llmlint_refusal(kNoAgentTurn));
  }
  std::expected<AgentReply, ProviderError> respond_observed(const Skill&, const Conversation&,
                                                            const std::optional<std::string>&,
                                                            const ActionSink&) override {
    return std::unexpected(llmlint_refusal(kNoAgentTurn));
  }
  std::expected<UserReply, ProviderError> play_user(const std::string&, const Conversation&,
                                                    const std::optional<std::string>&) override {
    return std::unexpected(llmlint_refusal(kNoUser));
  }

  // The conversation and the history name are ignored, because the worktree to lint comes with the
  // query.
  std::expected<SupervisorAnswer, ProviderError> supervise(
      const SupervisorQuery& query, const Conversation&,
      const std::optional<std::string>&) override {
    return llmlint_supervise(state_, query);
  }
  std::expected<SupervisorAnswer, ProviderError> supervise_with_evidence(
      const SupervisorQuery& query, const Conversation& conversation,
      const std::optional<std::string>& history_name, const EvidenceContext&) override {
    // The evidence is dropped, so the decision is the same as without it. The other two arguments
    // only fill the signature of `supervise`.
    return supervise(query, conversation, history_name);
  }

  // Without evidence there is no tree to lint, which the lint judge itself refuses.
  std::expected<Verdict, ProviderError> judge(const JudgeQuery& query,
                                              const Conversation& conversation) override {
    // The temporary context lives until `llmlint_judge` returns, which is as long as the reference
    // to it is needed.
    return llmlint_judge(state_, query, conversation, EvidenceContext{});
  }
  std::expected<Verdict, ProviderError> judge_with_evidence(
      const JudgeQuery& query, const Conversation& conversation,
      const EvidenceContext& evidence) override {
    // The conversation is needed for the turn number: with two assistant messages in it, the run
    // is labelled as turn 2.
    return llmlint_judge(state_, query, conversation, evidence);
  }

  std::expected<Assessment, ProviderError> assess(const std::string&,
                                                  const Conversation&) override {
    return std::unexpected(llmlint_refusal(kNoAssessment));
  }
  std::expected<Assessment, ProviderError> assess_with_evidence(const std::string&,
                                                                const Conversation&,
                                                                const EvidenceContext&) override {
    return std::unexpected(llmlint_refusal(kNoAssessment));
  }

 private:
  LlmlintProvider state_;
};

}  // namespace

std::unique_ptr<Provider> make_llmlint_provider(LlmlintProvider settings,
                                                std::shared_ptr<SpawnHook> hook) {
  // Replaces whatever hook the settings carried, even when `hook` is null. It has to happen before
  // the settings are moved into the provider on the next line.
  settings.spawn.hook = std::move(hook);
  return std::make_unique<LlmlintRoleProvider>(std::move(settings));
}

}  // namespace vantorel
