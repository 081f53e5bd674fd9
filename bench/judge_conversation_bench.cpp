// The judging engine's own cost: a conversation of 50 worker turns whose every party is a command
// answering at once, beside the same provider runs made bare; and a panel of 8 judges that each
// take 200 ms, beside one such judge.

#include <benchmark/benchmark.h>

#include <thread>

#include "judge/conversation/run_conversation.hpp"
#include "judge/panel/panel_provider.hpp"
#include "judge/panel/provider_tree_runtime.hpp"

namespace {

using namespace vantorel;

// Sets the engine's turn limit, the expected transcript length, the bare loop and the per-turn
// counters together, so changing it keeps the two conversation benchmarks comparable.
constexpr std::uint32_t kTurns = 50;

// One reply every role reads its own keys from: the worker's message and a tool event (so no
// two turns count as a no-op exchange), the supervisor's continuation, a verdict.
std::vector<std::string> instant_command() {
  // The shell drains its input before answering, so the writer doesn't meet a closed pipe. The
  // JSON is passed as an argument to '%s', so printf doesn't read it as a format. With completion
  // false, the supervisor's answer doesn't end the conversation before the turn limit.
  return {"sh", "-c",
          "cat >/dev/null; printf '%s' "
          "'{\"message\":\"Working.\",\"events\":[{\"kind\":\"tool_call\"}],\"completion\":false,"
          "\"reason\":\"go on\",\"value\":true}'"};
}

// One command serves as the provider for the whole conversation, and the single boolean eval
// accounts for the one verdict that the bare benchmark also asks for.
ResolvedConfig conversation_config() {
  ResolvedConfig config;
  config.task = "Keep working.";
  config.skill = Skill{"agent", ".", ""};
  config.session = "bench";
  config.max_turns = kTurns;
  config.user = ResolvedUser{"a patient user", {}, std::nullopt};
  config.evals = {BooleanEval{"did it work"}};
  config.provider = ResolvedProvider{ResolvedProvider::Command{instant_command()}};
  return config;
}

void BM_ConversationOf50Turns(benchmark::State& state) {
  for (auto _ : state) {
    // The configuration is built anew for each run, so its small cost is inside the timing.
    auto outcome = run_conversation(ConversationPlan{conversation_config()}, ProviderFactories{});
    // Each turn leaves two messages, so 50 turns must give 100. The check stops a conversation
    // that ended early from being reported as a fast one.
    if (!outcome || outcome->transcript.size() != 2 * kTurns) {
      state.SkipWithError("the conversation did not run its 50 turns");
      return;
    }
  }
  // The rate is 50 turns times the iterations over the elapsed time, and the inversion turns it
  // into seconds per turn: a pass of 0.2 s shows as 0.004, or 4 ms.
  state.counters["per_turn"] = benchmark::Counter(
      kTurns, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same child runs the engine makes (50 worker turns, 49 supervisor calls, one verdict),
// straight through the provider.
void BM_BareProviderRunsOf50Turns(benchmark::State& state) {
  // Created once, outside the loop, so building the provider isn't timed.
  auto provider = make_command_provider(CommandProvider{instant_command()}, nullptr);
  const Skill skill{"agent", ".", ""};
  // Stays at one message for the whole loop, whereas the engine's transcript grows to 100, so any
  // cost of passing a longer conversation shows up only on the engine's side.
  const Conversation conversation = {{MessageRole::user, "Keep working.", {}}};
  const SupervisorQuery query{std::nullopt, "Keep working.", "a patient user", ".", "bench-skill"};
  for (auto _ : state) {
    for (std::uint32_t turn = 1; turn <= kTurns; ++turn) {
      benchmark::DoNotOptimize(provider->respond(skill, conversation, "bench-skill"));
      // The last turn has no supervisor call after it. That makes 50 + 49 + 1 = 100 provider calls
      // in a pass, and dropping this test would make it 101.
      if (turn < kTurns) {
        benchmark::DoNotOptimize(provider->supervise(query, conversation, "bench-user"));
      }
    }
    benchmark::DoNotOptimize(provider->judge(JudgeQuery{"did it work"}, conversation));
    provider->reset();
  }
  state.counters["per_turn"] = benchmark::Counter(
      kTurns, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A split whose judges each answer a verdict after 200 ms.
void BM_PanelOfSlowJudges(benchmark::State& state) {
  ResolvedProvider::Split split;
  // Fills the worker's side of the split; the benchmark only asks for verdicts and makes no worker
  // call.
  split.skill = ResolvedProvider{ResolvedProvider::Command{{"true"}}};
  // The argument given at registration sets the number of judges, labelled j0 up to j7 for 8.
  for (int i = 0; i < state.range(0); ++i) {
    split.judges.push_back(ResolvedJudge{
        "j" + std::to_string(i),
        ResolvedProvider{ResolvedProvider::Command{
            {"sh", "-c",
             "cat >/dev/null; sleep 0.2; printf '{\"value\":true,\"reason\":\"ok\"}'"}}}});
  }
  // The tree is built once, before timing starts, and a configuration that can't be built is
  // reported as a skipped benchmark.
  auto tree = build_running_provider(ResolvedProvider{split}, ProviderFactories{}, nullptr);
  if (!tree) {
    state.SkipWithError(fmt_engine_error(tree.error()).c_str());
    return;
  }
  const Conversation conversation = {{MessageRole::user, "Judge this.", {}}};
  for (auto _ : state) {
    // Compare the two registered sizes: judges running side by side keep 8 near the 200 ms of one,
    // while judges running in turn would take about 1,600 ms. Each judge here also pays for
    // starting a shell.
    auto verdict =
        (*tree)->judge_with_evidence(JudgeQuery{"is it good"}, conversation, EvidenceContext{"."});
    if (!verdict) {
      state.SkipWithError(fmt_provider_error(verdict.error()).c_str());
      return;
    }
    (*tree)->reset();
  }
}

// A judge in process that answers every verdict after 200 ms, so that the panel's own cost is
// measured apart from the cost of starting children on a busy machine.
class SleepingJudge final : public Provider {
 public:
  bool is_command_only() const override { return true; }
  void reset() override {}
  // The record, control and event queries return empty values, because this judge keeps no state
  // between calls.
  std::vector<TurnRecord> turn_records() const override { return {}; }
  std::vector<ProcessRecord> process_records() const override { return {}; }
  std::optional<TurnControl> worker_turn_control() const override { return std::nullopt; }
  std::optional<TurnControl> supervisor_turn_control() const override { return std::nullopt; }
  std::vector<JudgeDecisionRecord> take_judge_decisions() override { return {}; }
  void set_history_scope(const std::optional<HistoryScope>&) override {}
  void set_label(const std::string&) override {}
  std::optional<JudgeTurnState> take_turn_state() override { return std::nullopt; }
  std::vector<LabelledEvents> take_labelled_events() override { return {}; }
  std::expected<AgentReply, ProviderError> respond(const Skill&, const Conversation&,
                                                   const std::optional<std::string>&) override {
    return refused();
  }
  std::expected<AgentReply, ProviderError> respond_with_stop(const Skill&, const Conversation&,
                                                             const std::optional<std::string>&,
                                                             const ToolStopCallback&) override {
    return refused();
  }
  std::expected<AgentReply, ProviderError> respond_observed(const Skill&, const Conversation&,
                                                            const std::optional<std::string>&,
                                                            const ActionSink&) override {
    return refused();
  }
  std::expected<UserReply, ProviderError> play_user(const std::string&, const Conversation&,
                                                    const std::optional<std::string>&) override {
    return refused();
  }
  std::expected<SupervisorAnswer, ProviderError> supervise(
      const SupervisorQuery&, const Conversation&, const std::optional<std::string>&) override {
    return refused();
  }
  std::expected<SupervisorAnswer, ProviderError> supervise_with_evidence(
      const SupervisorQuery&, const Conversation&, const std::optional<std::string>&,
      const EvidenceContext&) override {
    return refused();
  }
  std::expected<Verdict, ProviderError> judge(const JudgeQuery&, const Conversation&) override {
    // Blocks the calling thread, so several of these judges overlap only if the panel calls them
    // from different threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Verdict{true, "ok", std::nullopt};
  }
  std::expected<Verdict, ProviderError> judge_with_evidence(const JudgeQuery& query,
                                                            const Conversation& conversation,
                                                            const EvidenceContext&) override {
    // Both verdict calls go through the same sleep, so the delay is 200 ms whichever of them the
    // panel uses, and it is taken once per call.
    return judge(query, conversation);
  }
  std::expected<Assessment, ProviderError> assess(const std::string&,
                                                  const Conversation&) override {
    return refused();
  }
  std::expected<Assessment, ProviderError> assess_with_evidence(const std::string&,
                                                                const Conversation&,
                                                                const EvidenceContext&) override {
    return refused();
  }

 private:
  // Returning std::unexpected rather than a full result lets one helper serve every refusing
  // method, since it converts to std::expected with any value type as long as the error is
  // ProviderError.
  static std::unexpected<ProviderError> refused() {
    return std::unexpected(ProviderError::invalid("a sleeping judge only judges"));
  }
};

// With the wait fixed at 200 ms and no child to start, what a pass takes beyond that is the
// panel's own work: 201 ms for 8 judges would mean about 1 ms of overhead.
void BM_PanelOfSlowJudgesInProcess(benchmark::State& state) {
  std::vector<JudgeEntry> judges;
  for (int i = 0; i < state.range(0); ++i) {
    JudgeEntry judge;
    judge.label = "j" + std::to_string(i);
    judge.kind = "command";
    // Each entry owns its own judge, so no instance is shared between entries.
    judge.provider = std::make_unique<SleepingJudge>();
    // The move is required: the entry holds its judge through a unique_ptr and can't be copied.
    judges.push_back(std::move(judge));
  }
  // The first argument fills the worker's place with another SleepingJudge. It would refuse a
  // worker turn, but only verdicts are requested here.
  auto panel = make_panel_provider(std::make_unique<SleepingJudge>(), std::move(judges));
  const Conversation conversation = {{MessageRole::user, "Judge this.", {}}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        panel->judge_with_evidence(JudgeQuery{"is it good"}, conversation, EvidenceContext{"."}));
  }
}

}  // namespace

// No iteration count is fixed for the two conversation benchmarks, so the library chooses one from
// how long a pass takes.
BENCHMARK(BM_ConversationOf50Turns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareProviderRunsOf50Turns)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each Arg becomes state.range(0), giving one run with a single judge as the baseline and one with
// 8. Wall time is needed because sleeping uses almost no CPU time.
BENCHMARK(BM_PanelOfSlowJudges)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Same sizes and iteration count as the panel of commands, so the rows can be set side by side;
// the gap between them reflects the cost of running judges as child processes.
BENCHMARK(BM_PanelOfSlowJudgesInProcess)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
