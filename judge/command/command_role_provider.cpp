// The command kind behind the provider interface: every role one request to a fresh child of
// the configured command; the only records it keeps are the children it started.
#include "judge/command/command_role_provider.hpp"

#include <utility>

#include "judge/command/command_roles.hpp"
#include "judge/engine/action_events.hpp"
#include "judge/engine/usage_totals.hpp"

namespace vantorel {
namespace {

// How many identical supervisor requests are sent at most while the answers carry no usable
// decision; the command protocol has no correction text to send instead.
constexpr int kCommandSupervisorAttempts = 3;

// `NoInstruction` counts as undecided. `run_command_supervisor` returns it when `completion` is
// false and the message is missing or blank, and this test is what makes `supervise` ask again.
bool decides(const SupervisorDecision& decision) {
  return std::holds_alternative<SupervisorDecision::Done>(decision.value) ||
         std::holds_alternative<SupervisorDecision::Continue>(decision.value);
}

// The view borrows the caller's string, so that string has to outlive the request built from it.
// An empty string stays a present view and still gives a `session` key; only an absent name leaves
// the key out.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// A command provider: the settings and spawn records of the command, and nothing else.
class CommandRoleProvider final : public Provider {
 public:
  explicit CommandRoleProvider(CommandProvider state) : state_(std::move(state)) {}

  bool is_command_only() const override { return true; }
  // Forgets the started children only. The command line and the hook stay, so the provider can go
  // on serving calls after a reset.
  void reset() override { state_.spawn.spawned.clear(); }
  std::vector<TurnRecord> turn_records() const override { return {}; }
  std::vector<ProcessRecord> process_records() const override { return state_.spawn.spawned; }
  std::optional<TurnControl> worker_turn_control() const override { return std::nullopt; }
  std::optional<TurnControl> supervisor_turn_control() const override { return std::nullopt; }
  std::vector<JudgeDecisionRecord> take_judge_decisions() override { return {}; }
  // Scope and label are dropped here. What the command learns of the history is the name passed
  // with a call, sent as `session`.
  void set_history_scope(const std::optional<HistoryScope>&) override {}
  void set_label(const std::string&) override {}
  std::optional<JudgeTurnState> take_turn_state() override { return std::nullopt; }
  std::vector<LabelledEvents> take_labelled_events() override { return {}; }

  std::expected<AgentReply, ProviderError> respond(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    return run_command_respond(state_, RespondRequest{skill, conversation, view(history_name)});
  }

  // The child has already exited when the callback sees its first event, so a stop cannot shorten
  // the turn: it only ends the replay. With three events and a stop on the second, the third is
  // not shown, yet the returned reply still holds all three. A failed call returns its error
  // without calling `stop`.
  std::expected<AgentReply, ProviderError> respond_with_stop(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name, const ToolStopCallback& stop) override {
    auto reply = respond(skill, conversation, history_name);
    if (!reply) return reply;
    for (const ToolEvent& event : reply->events) {
      // An unset callback is tested before it is called; then the loop just runs through the
      // events.
      if (stop && stop(event)) break;
    }
    return reply;
  }

  // The same replay after the fact as in `respond_with_stop`, with each tool event first turned
  // into an action event. A true from the sink ends the replay and leaves the reply whole.
  std::expected<AgentReply, ProviderError> respond_observed(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name, const ActionSink& sink) override {
    auto reply = respond(skill, conversation, history_name);
    if (!reply) return reply;
    for (const ToolEvent& event : reply->events) {
      if (sink && sink(action_event_from_tool_event(event))) break;
    }
    return reply;
  }

  std::expected<UserReply, ProviderError> play_user(
      const std::string& persona, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    return run_command_user(state_, UserRequest{persona, conversation, view(history_name)});
  }

  // Asks until an answer decides or the attempts run out, each attempt being a new child given the
  // same request. If the first answer is `NoInstruction` and the second `Continue`, the second is
  // returned with the usage of both added together.
  std::expected<SupervisorAnswer, ProviderError> supervise(
      const SupervisorQuery& query, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    const SupervisorRequest request{query, conversation, view(history_name)};
    // After a lost turn the command is asked once, and its answer stands even when it is
    // `NoInstruction`.
    if (query.lost) return run_command_supervisor(state_, request);
    std::optional<bridlewick::Usage> usage;
    for (int attempt = 1;; ++attempt) {
      auto answer = run_command_supervisor(state_, request);
      // An error is not retried: only a readable answer without a decision leads to another
      // attempt. Usage summed from earlier attempts is not part of the returned error.
      if (!answer) return answer;
      // Added before the exit test below, so that the answer about to be returned is counted too.
      add_usage(usage, answer->usage);
      // The last attempt is handed back even when undecided, so the caller must be ready for
      // `NoInstruction`. This test is also what bounds the loop, whose header has no condition.
      if (decides(answer->decision) || attempt == kCommandSupervisorAttempts) {
        answer->usage = usage;
        return answer;
      }
    }
  }

  // The evidence is not forwarded: a supervisor request has no evidence part, and its worktree
  // comes from the query.
  std::expected<SupervisorAnswer, ProviderError> supervise_with_evidence(
      const SupervisorQuery& query, const Conversation& conversation,
      const std::optional<std::string>& history_name, const EvidenceContext&) override {
    return supervise(query, conversation, history_name);
  }

  std::expected<Verdict, ProviderError> judge(const JudgeQuery& query,
                                              const Conversation& conversation) override {
    return judge_by_command(state_, query, conversation);
  }

  std::expected<Verdict, ProviderError> judge_with_evidence(
      const JudgeQuery& query, const Conversation& conversation,
      const EvidenceContext& evidence) override {
    return judge_by_command_with_evidence(state_, query, conversation, evidence);
  }

  std::expected<Assessment, ProviderError> assess(const std::string& request,
                                                  const Conversation& conversation) override {
    return run_command_assess(state_, AssessRequest{request, conversation});
  }

  // The evidence is dropped, because an assess request carries just the prompt and the messages.
  std::expected<Assessment, ProviderError> assess_with_evidence(const std::string& request,
                                                                const Conversation& conversation,
                                                                const EvidenceContext&) override {
    return assess(request, conversation);
  }

 private:
  // Handed by mutable reference to the role calls, whose spawn records build up in it until
  // `reset`.
  CommandProvider state_;
};

}  // namespace

// The hook has to go into the settings before they are moved into the provider, which offers no
// way to set it afterwards.
std::unique_ptr<Provider> make_command_provider(CommandProvider settings,
                                                std::shared_ptr<SpawnHook> hook) {
  settings.spawn.hook = std::move(hook);
  return std::make_unique<CommandRoleProvider>(std::move(settings));
}

}  // namespace vantorel
