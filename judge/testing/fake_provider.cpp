// The scripted provider of the judging layer's tests.
#include "judge/testing/fake_provider.hpp"

#include <stdexcept>
#include <thread>

namespace vantorel::testing {
namespace {

// Plays a provider from a script it shares with the test. The methods that ask for an answer go
// through `answer`, which logs the call, applies the scripted delay, callback or exception, and
// takes the next entry from the queue it was given. Queues are shared between variants of one
// question, so the order of calls, not the method, decides which entry is used. The remaining
// overrides read, set or take out fields of the script.
class FakeProvider final : public Provider {
 public:
  explicit FakeProvider(std::shared_ptr<FakeScript> script) : s_(std::move(script)) {}

  bool is_command_only() const override { return s_->command_only; }
  // Counts and logs the reset but leaves the queues and earlier logs alone. It adds to `calls`
  // without a matching conversation: a reset followed by one `respond` gives two calls and one
  // conversation, so the two lists can't be paired by index.
  void reset() override {
    ++s_->resets;
    s_->calls.push_back("reset");
  }
  std::vector<TurnRecord> turn_records() const override { return s_->turns; }
  std::vector<ProcessRecord> process_records() const override { return s_->processes; }
  std::optional<TurnControl> worker_turn_control() const override { return s_->worker_control; }
  std::optional<TurnControl> supervisor_turn_control() const override {
    return s_->supervisor_control;
  }
  std::vector<JudgeDecisionRecord> take_judge_decisions() override { return {}; }
  void set_history_scope(const std::optional<HistoryScope>& scope) override { s_->scope = scope; }
  void set_label(const std::string& label) override { s_->label = label; }
  // Taking empties the script's field, so a second call gives nothing until the test sets it
  // again.
  std::optional<JudgeTurnState> take_turn_state() override {
    return std::exchange(s_->turn_state, std::nullopt);
  }
  std::vector<LabelledEvents> take_labelled_events() override {
    return std::exchange(s_->labelled, {});
  }

  std::expected<AgentReply, ProviderError> respond(
      const Skill&, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    return answer("respond", s_->replies, conversation, history_name);
  }
  // The callback sees the events only once the reply has been taken from the queue, and not at all
  // when the answer is an error. Returning true ends the loop, yet the reply still comes back with
  // its full event list.
  std::expected<AgentReply, ProviderError> respond_with_stop(
      const Skill&, const Conversation& conversation,
      const std::optional<std::string>& history_name, const ToolStopCallback& stop) override {
    auto reply = answer("respond_with_stop", s_->replies, conversation, history_name);
    if (reply) {
      for (const ToolEvent& event : reply->events) {
        if (stop(event)) break;
      }
    }
    return reply;
  }
  // Events go to the sink before `answer` runs, so they arrive even when the answer then fails.
  // `streamed` is not consumed: another call replays it from its first event.
  std::expected<AgentReply, ProviderError> respond_observed(
      const Skill&, const Conversation& conversation,
      const std::optional<std::string>& history_name, const ActionSink& sink) override {
    for (const bridlewick::ActionEvent& event : s_->streamed) {
      if (sink(event)) break;
    }
    return answer("respond_observed", s_->replies, conversation, history_name);
  }
  std::expected<UserReply, ProviderError> play_user(
      const std::string&, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    return answer("play_user", s_->users, conversation, history_name);
  }
  // The query is stored before the answer is sought, so it can be checked even after a failed
  // call.
  std::expected<SupervisorAnswer, ProviderError> supervise(
      const SupervisorQuery& query, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    s_->queries.push_back(query);
    return answer("supervise", s_->decisions, conversation, history_name);
  }
  std::expected<SupervisorAnswer, ProviderError> supervise_with_evidence(
      const SupervisorQuery& query, const Conversation& conversation,
      const std::optional<std::string>& history_name, const EvidenceContext& evidence) override {
    s_->queries.push_back(query);
    s_->evidence.push_back(evidence);
    return answer("supervise_with_evidence", s_->decisions, conversation, history_name);
  }
  std::expected<Verdict, ProviderError> judge(const JudgeQuery& query,
                                              const Conversation& conversation) override {
    s_->judge_queries.push_back(query);
    return answer("judge", s_->verdicts, conversation, std::nullopt);
  }
  std::expected<Verdict, ProviderError> judge_with_evidence(
      const JudgeQuery& query, const Conversation& conversation,
      const EvidenceContext& evidence) override {
    s_->judge_queries.push_back(query);
    s_->evidence.push_back(evidence);
    return answer("judge_with_evidence", s_->verdicts, conversation, std::nullopt);
  }
  std::expected<Assessment, ProviderError> assess(const std::string&,
                                                  const Conversation& conversation) override {
    return answer("assess", s_->assessments, conversation, std::nullopt);
  }
  std::expected<Assessment, ProviderError> assess_with_evidence(
      const std::string&, const Conversation& conversation,
      const EvidenceContext& evidence) override {
    s_->evidence.push_back(evidence);
    return answer("assess_with_evidence", s_->assessments, conversation, std::nullopt);
  }

 private:
  // Logging comes first, so a call that throws or finds its queue empty is still on record. The
  // callback runs before `throws` and the queue are looked at, so what it changes in the script
  // counts for this same call.
  template <class T>
  std::expected<T, ProviderError> answer(const char* op, Scripted<T>& queue,
                                         const Conversation& conversation,
                                         const std::optional<std::string>& history_name) {
    s_->calls.push_back(op);
    s_->conversations.push_back(conversation);
    s_->history_names.push_back(history_name);
    if (s_->delay.count() > 0) std::this_thread::sleep_for(s_->delay);
    if (s_->during_call) s_->during_call();
    if (s_->throws) throw std::runtime_error("the fake judge broke");
    // With two scripted replies, `respond` and then `respond_with_stop` use them up, and a third
    // request for a reply ends here, with the method's name in the role's place.
    if (queue.empty()) {
      return std::unexpected(
          ProviderError::provider(op, "no scripted answer", ProviderFailureKind::Other));
    }
    auto next = std::move(queue.front());
    queue.pop_front();
    return next;
  }

  std::shared_ptr<FakeScript> s_;
};

}  // namespace

std::unique_ptr<Provider> make_fake_provider(std::shared_ptr<FakeScript> script) {
  return std::make_unique<FakeProvider>(std::move(script));
}

AgentReply reply_text(std::string text, bool done) {
  return AgentReply{std::move(text), done, std::nullopt, {}};
}

SupervisorAnswer done_answer(std::string reason) {
  return SupervisorAnswer{{SupervisorDecision::Done{std::move(reason)}}, std::nullopt};
}

// Message first, reason second: both are strings, so swapped arguments would still compile.
SupervisorAnswer continue_answer(std::string message, std::string reason) {
  return SupervisorAnswer{{SupervisorDecision::Continue{std::move(message), std::move(reason)}},
                          std::nullopt};
}

}  // namespace vantorel::testing
