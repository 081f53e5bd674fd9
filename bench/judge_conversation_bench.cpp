// The judging engine's own cost: a conversation of 50 worker turns whose every party is a command
// answering at once, beside the same provider runs made bare; and a panel of 8 judges that each
// take 200 ms, beside one such judge.

#include <benchmark/benchmark.h>

#include "judge/conversation/run_conversation.hpp"
#include "judge/panel/provider_tree_runtime.hpp"

namespace {

using namespace vantorel;

constexpr std::uint32_t kTurns = 50;

// One reply every role reads its own keys from: the worker's message and a tool event (so no
// two turns count as a no-op exchange), the supervisor's continuation, a verdict.
std::vector<std::string> instant_command() {
  return {"sh", "-c",
          "cat >/dev/null; printf '%s' "
          "'{\"message\":\"Working.\",\"events\":[{\"kind\":\"tool_call\"}],\"completion\":false,"
          "\"reason\":\"go on\",\"value\":true}'"};
}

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
    auto outcome = run_conversation(ConversationPlan{conversation_config()}, ProviderFactories{});
    if (!outcome || outcome->transcript.size() != 2 * kTurns) {
      state.SkipWithError("the conversation did not run its 50 turns");
      return;
    }
  }
  state.counters["per_turn"] = benchmark::Counter(
      kTurns, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same child runs the engine makes (50 worker turns, 49 supervisor calls, one verdict),
// straight through the provider.
void BM_BareProviderRunsOf50Turns(benchmark::State& state) {
  auto provider = make_command_provider(CommandProvider{instant_command()}, nullptr);
  const Skill skill{"agent", ".", ""};
  const Conversation conversation = {{MessageRole::user, "Keep working.", {}}};
  const SupervisorQuery query{std::nullopt, "Keep working.", "a patient user", ".", "bench-skill"};
  for (auto _ : state) {
    for (std::uint32_t turn = 1; turn <= kTurns; ++turn) {
      benchmark::DoNotOptimize(provider->respond(skill, conversation, "bench-skill"));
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
  split.skill = ResolvedProvider{ResolvedProvider::Command{{"true"}}};
  for (int i = 0; i < state.range(0); ++i) {
    split.judges.push_back(ResolvedJudge{
        "j" + std::to_string(i),
        ResolvedProvider{ResolvedProvider::Command{
            {"sh", "-c",
             "cat >/dev/null; sleep 0.2; printf '{\"value\":true,\"reason\":\"ok\"}'"}}}});
  }
  auto tree = build_running_provider(ResolvedProvider{split}, ProviderFactories{}, nullptr);
  if (!tree) {
    state.SkipWithError(fmt_engine_error(tree.error()).c_str());
    return;
  }
  const Conversation conversation = {{MessageRole::user, "Judge this.", {}}};
  for (auto _ : state) {
    auto verdict =
        (*tree)->judge_with_evidence(JudgeQuery{"is it good"}, conversation, EvidenceContext{"."});
    if (!verdict) {
      state.SkipWithError(fmt_provider_error(verdict.error()).c_str());
      return;
    }
    (*tree)->reset();
  }
}

}  // namespace

BENCHMARK(BM_ConversationOf50Turns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareProviderRunsOf50Turns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PanelOfSlowJudges)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
