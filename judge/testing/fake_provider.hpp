// A provider whose answers a test scripts and whose calls it inspects afterwards, for engine and
// panel tests where a child process is not the point.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "judge/provider_base/provider.hpp"

namespace vantorel::testing {

template <class T>
using Scripted = std::deque<std::expected<T, ProviderError>>;

// The answers a fake gives, in order per role (an exhausted role fails with a `Provider` error
// of kind other), what its bookkeeping returns, and what it saw. Shared, so a test keeps it after
// the fake went into a tree. A fake is only ever called under its panel lock or from the
// engine's thread.
struct FakeScript {
  Scripted<AgentReply> replies;
  Scripted<UserReply> users;
  Scripted<SupervisorAnswer> decisions;
  Scripted<Verdict> verdicts;
  Scripted<Assessment> assessments;
  std::vector<bridlewick::ActionEvent> streamed;  // offered to the sink of an observed turn
  std::vector<TurnRecord> turns;
  std::vector<ProcessRecord> processes;
  std::optional<TurnControl> worker_control;
  std::optional<TurnControl> supervisor_control;
  std::optional<JudgeTurnState> turn_state;
  std::vector<LabelledEvents> labelled;
  bool command_only = true;
  std::chrono::milliseconds delay{0};  // every role call sleeps this long first
  bool throws = false;                 // every role call throws instead of answering
  std::function<void()> during_call;   // runs inside every role call (e.g. to submit a note)

  std::vector<std::string> calls;  // operation names, in call order
  std::optional<std::string> label;
  std::optional<HistoryScope> scope;
  std::vector<std::optional<std::string>> history_names;
  std::vector<SupervisorQuery> queries;
  std::vector<JudgeQuery> judge_queries;
  std::vector<Conversation> conversations;
  std::vector<EvidenceContext> evidence;
  int resets = 0;
};

std::unique_ptr<Provider> make_fake_provider(std::shared_ptr<FakeScript> script);

// A short reply without tool events.
AgentReply reply_text(std::string text, bool done = false);
SupervisorAnswer done_answer(std::string reason);
SupervisorAnswer continue_answer(std::string message, std::string reason = "");

}  // namespace vantorel::testing
