// The `bridlewick` kind behind the provider interface: every role one or more harness turns run
// by the driver, the records of those turns read back from its reports.
#include "judge/bridge/bridlewick_role_provider.hpp"

#include <utility>

#include "base/fs/absolute_dir.hpp"
#include "base/fs/os_error.hpp"
#include "judge/bridge/agent_turn.hpp"
#include "judge/bridge/answer_loops.hpp"
#include "judge/bridge/harness_turn_records.hpp"
#include "judge/bridge/judge_turn.hpp"
#include "judge/bridge/turn_run.hpp"
#include "judge/engine/action_events.hpp"

namespace vantorel {
namespace {

// Adapts the provider interface to the bridge's free functions. They all work on the one `state_`,
// which role calls update and the record getters read afterwards, so calls on one object must not
// overlap.
class BridlewickRoleProvider final : public Provider {
 public:
  explicit BridlewickRoleProvider(BridlewickProvider state) : state_(std::move(state)) {}

  bool is_command_only() const override { return false; }
  void reset() override { reset_bridlewick_provider(state_); }

  // Rebuilt from the kept run records on each call without draining them, so asking twice between
  // turns gives the same records.
  std::vector<TurnRecord> turn_records() const override {
    return turn_records_from_runs(state_.state.run_records);
  }
  std::vector<ProcessRecord> process_records() const override { return state_.spawn.spawned; }
  // The worker's control is read from what was recorded for the agent side and the supervisor's
  // from the judge side, so one never reports the other's.
  std::optional<TurnControl> worker_turn_control() const override {
    return turn_control_from_recorded(agent_recorded_control(state_));
  }
  std::optional<TurnControl> supervisor_turn_control() const override {
    return turn_control_from_recorded(judge_recorded_control(state_));
  }
  // Always empty: this provider hands over no judge decisions of its own.
  std::vector<JudgeDecisionRecord> take_judge_decisions() override { return {}; }
  void set_history_scope(const std::optional<HistoryScope>& scope) override {
    set_bridlewick_history_scope(state_, scope);
  }
  void set_label(const std::string& label) override { set_bridlewick_label(state_, label); }
  std::optional<JudgeTurnState> take_turn_state() override {
    JudgeTurnState taken = take_bridlewick_turn_state(state_);
    // A state equal to a default-constructed one carries nothing, so it is reported as absent and
    // the caller need not compare it.
    if (taken == JudgeTurnState{}) return std::nullopt;
    return taken;
  }
  std::vector<LabelledEvents> take_labelled_events() override {
    std::vector<LabelledEvents> labelled;
    // Repacks the bridge's pairs into the engine's type in the same order, moving labels and
    // events instead of copying them.
    for (auto& [label, events] : take_labelled_records(state_)) {
      labelled.push_back(LabelledEvents{std::move(label), std::move(events)});
    }
    return labelled;
  }

  std::expected<AgentReply, ProviderError> respond(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    // An empty sink never asks to stop, so the turn runs to its own end.
    return respond_observed(skill, conversation, history_name, {});
  }

  std::expected<AgentReply, ProviderError> respond_with_stop(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name, const ToolStopCallback& stop) override {
    // Only the driver events that are tool events reach the caller's stop question.
    const ActionSink sink = [&](const bridlewick::ActionEvent& event) {
      // Without a stop question the answer is always to go on, and the event is not converted at
      // all.
      if (!stop) return false;
      const std::optional<ToolEvent> tool = tool_event_from_action(event);
      // An event that is no tool event gives an empty optional, hence false, and the turn
      // continues.
      return tool && stop(*tool);
    };
    // `sink` refers to `stop` and to itself only as locals of this call, which is enough because
    // the turn is finished when respond_observed returns.
    return respond_observed(skill, conversation, history_name, sink);
  }

  // The other two respond methods end up here. `history_name` is passed on as the worker's
  // session: when present, the turn may send just the newest instruction; when absent, there is no
  // session to resume.
  std::expected<AgentReply, ProviderError> respond_observed(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name, const ActionSink& sink) override {
    // The callback is set even when `sink` is empty, so a plain turn's events are still replayed
    // through it; each then answers false and nothing is stopped.
    const LiveEventCallback live = [&](const bridlewick::ActionEvent& event) {
      return sink && sink(event);
    };
    // The skill's folder is the worktree the judges inspect, so the worker must act there and
    // not wherever the host happens to run. It is named absolutely (a relative one against the
    // host's folder, where the driver would resolve it anyway): the driver files the worker's
    // session under its working directory's text, and "." names no folder there.
    return run_bridlewick_agent_turn(state_, skill.instructions,
                                     base::path_text(base::absolute_dir(skill.path)), conversation,
                                     history_name, live);
  }

  std::expected<UserReply, ProviderError> play_user(
      const std::string& persona, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    return run_bridlewick_user_turn(state_, persona, conversation, history_name);
  }

  std::expected<SupervisorAnswer, ProviderError> supervise(
      const SupervisorQuery& query, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    // No evidence is passed, so the turn runs in the worktree named by the query, if there is one.
    return answer_supervisor(state_, query, conversation, history_name);
  }

  std::expected<SupervisorAnswer, ProviderError> supervise_with_evidence(
      const SupervisorQuery& query, const Conversation& conversation,
      const std::optional<std::string>& history_name, const EvidenceContext& evidence) override {
    return answer_supervisor_with_evidence(state_, query, conversation, history_name, evidence);
  }

  std::expected<Verdict, ProviderError> judge(const JudgeQuery& query,
                                              const Conversation& conversation) override {
    // One turn without posture or working directory; judge_with_evidence is the variant that
    // supplies both from the evidence's worktree.
    return answer_judge(state_, query, conversation);
  }

  std::expected<Verdict, ProviderError> judge_with_evidence(
      const JudgeQuery& query, const Conversation& conversation,
      const EvidenceContext& evidence) override {
    return answer_judge_with_evidence(state_, query, conversation, evidence);
  }

  std::expected<Assessment, ProviderError> assess(const std::string& request,
                                                  const Conversation& conversation) override {
    // A blank answer comes back as an error, so a successful assessment always has text.
    return answer_assessment(state_, request, conversation);
  }

  std::expected<Assessment, ProviderError> assess_with_evidence(
      const std::string& request, const Conversation& conversation,
      const EvidenceContext& evidence) override {
    return answer_assessment_with_evidence(state_, request, conversation, evidence);
  }

 private:
  // Owned by value and changed by the role calls; the bridge functions receive it by reference and
  // must find the same object from call to call.
  BridlewickProvider state_;
};

}  // namespace

std::unique_ptr<Provider> make_bridlewick_provider(BridlewickProvider settings,
                                                   std::shared_ptr<SpawnHook> hook) {
  // The hook has to be attached while `settings` is still here, since the next line moves it into
  // the provider. Without a hook the settings go in as configured.
  if (hook) attach_spawn_hook(settings, std::move(hook));
  return std::make_unique<BridlewickRoleProvider>(std::move(settings));
}

}  // namespace vantorel
