/*
 * Runs the provider from `make_command_provider` against real `sh` children and checks its
 * answers, its process records and how many requests it sent. A helper script appends its input to
 * a log in a temporary directory and prints a fixed reply, so the newlines in that log count the
 * requests. Worker turns, judging calls and the repeated asking of an undecided supervisor are all
 * driven this way. The last test builds provider trees from factories instead, and checks which
 * factory a leaf reaches and which configuration errors come back.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "base/testing/temp_dir.hpp"
#include "judge/panel/provider_tree_runtime.hpp"
#include "judge/provider/provider_factories.hpp"

namespace vantorel {
namespace {

using base::testing::read_file_text;
using base::testing::TempDir;

// A command provider running one shell script; each child appends its request's line to
// `requests` in `dir` before answering with the script's reply.
std::unique_ptr<Provider> command(const TempDir& dir, std::string reply) {
  // The log path and the reply are both pasted between single quotes, so neither may contain one.
  // Appending with `>>` matters because a provider may start several children for one call, and
  // overwriting would hide the earlier requests.
  const std::string log = (dir.path() / "requests").string();
  return make_command_provider(
      CommandProvider{{"sh", "-c", "cat >> '" + log + "'; printf '%s' '" + reply + "'"}}, nullptr);
}

// A request is a single line ended by a newline, so three requests give a count of 3.
std::size_t request_count(const TempDir& dir) {
  const std::string text = read_file_text(dir.path() / "requests");
  return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but was
// not waited for still exists, so ESRCH shows that it was reaped.
bool provider_child_reaped(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

const Skill kProviderSkill{"agent", ".", "Be brief."};
const Conversation kProviderConversation = {{MessageRole::user, "Fix it.", {}}};
// The second event has no name, and neither has a start time, so the tests can see how absent
// fields come through.
constexpr std::string_view kTwoEvents =
    R"({"message":"ok","events":[{"kind":"tool_call","name":"Bash","index":1},{"kind":"tool_result","index":2}]})";

TEST(CommandRoleProvider, BookkeepingKeepsOnlyTheChildrenItStarted) {
  TempDir dir;
  auto provider = command(dir, std::string(kTwoEvents));
  EXPECT_TRUE(provider->is_command_only());
  ASSERT_TRUE(provider->respond(kProviderSkill, kProviderConversation, "s-skill"));
  // Setting a scope and a label after the turn must not change the one process record already
  // kept.
  provider->set_history_scope(HistoryScope{"s", "a"});
  provider->set_label("a");
  const auto processes = provider->process_records();
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].role, "respond");
  EXPECT_FALSE(processes[0].judge_side);
  EXPECT_TRUE(provider_child_reaped(processes[0].pid));
  // A turn has run and its reply carried two events, yet the turn records, controls, decisions and
  // labelled events stay empty for a command provider.
  EXPECT_TRUE(provider->turn_records().empty());
  EXPECT_EQ(provider->worker_turn_control(), std::nullopt);
  EXPECT_EQ(provider->supervisor_turn_control(), std::nullopt);
  EXPECT_TRUE(provider->take_judge_decisions().empty());
  EXPECT_EQ(provider->take_turn_state(), std::nullopt);
  EXPECT_TRUE(provider->take_labelled_events().empty());
  provider->reset();
  EXPECT_TRUE(provider->process_records().empty());
}

TEST(CommandRoleProvider, WorkerTurnsOfferTheReplysEventsAfterwards) {
  TempDir dir;
  auto provider = command(dir, std::string(kTwoEvents));
  int offered = 0;
  // Returning true ends the offering: the callback says true on the first event, so `offered`
  // stays at 1 although the reply has two.
  auto stopped = provider->respond_with_stop(kProviderSkill, kProviderConversation, std::nullopt,
                                             [&](const ToolEvent&) { return ++offered == 1; });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(offered, 1);
  EXPECT_EQ(stopped->events.size(), 2u);  // the whole reply, whatever the callback said

  std::vector<bridlewick::ActionEvent> sunk;
  // Here the callback returns false each time, so both events arrive, in the order of the reply.
  auto observed = provider->respond_observed(kProviderSkill, kProviderConversation, std::nullopt,
                                             [&](const bridlewick::ActionEvent& event) {
                                               sunk.push_back(event);
                                               return false;
                                             });
  ASSERT_TRUE(observed);
  ASSERT_EQ(sunk.size(), 2u);
  EXPECT_EQ(sunk[0].kind, "tool_call");
  EXPECT_EQ(sunk[0].name, "Bash");
  EXPECT_EQ(sunk[1].index, 2u);
  // A field the reply leaves out stays unset and gets no made-up time.
  EXPECT_EQ(sunk[1].started_at, std::nullopt);
}

TEST(CommandRoleProvider, EachJudgingRoleIsOneRequest) {
  struct Case {
    const char* name;
    std::string reply;
    // Each call does its own comparison and returns only a bool, so one loop can serve roles with
    // different answer types. An error result compares unequal to the expected answer and so fails
    // the case.
    std::function<bool(Provider&)> call;
  };
  const EvidenceContext evidence{"/tree", {"h.jsonl"}, {"a.md"}};
  const SupervisorQuery query{std::nullopt, "task", "persona",    "/tree",
                              "s-skill",    {},     std::nullopt, 1};
  const std::vector<Case> cases = {
      {"play_user", R"({"message":"next"})",
       [&](Provider& p) {
         return p.play_user("persona", kProviderConversation, "s-user") == UserReply{"next"};
       }},
      {"supervise", R"({"completion":true,"reason":"done"})",
       [&](Provider& p) {
         return p.supervise(query, kProviderConversation, "s-user") ==
                SupervisorAnswer{{SupervisorDecision::Done{"done"}}, std::nullopt};
       }},
      {"supervise_with_evidence", R"({"completion":false,"message":"more","reason":"r"})",
       [&](Provider& p) {
         return p.supervise_with_evidence(query, kProviderConversation, "s-user", evidence) ==
                SupervisorAnswer{{SupervisorDecision::Continue{"more", "r"}}, std::nullopt};
       }},
      {"judge", R"({"value":true,"reason":"yes"})",
       [&](Provider& p) {
         // A query given only its criterion is a boolean one, which is why the same query refuses
         // the number 4 in the wrong-type case.
         return p.judge(JudgeQuery{"c"}, kProviderConversation) == Verdict{true, "yes"};
       }},
      {"judge_with_evidence", R"({"value":4,"reason":"four"})",
       [&](Provider& p) {
         return p.judge_with_evidence(JudgeQuery{"c", JudgeKind::numeric, std::pair{0.0, 5.0}},
                                      kProviderConversation, evidence) == Verdict{4.0, "four"};
       }},
      {"judge of the wrong type", R"({"value":4,"reason":"four"})",
       [&](Provider& p) {
         // The reply is refused after it was read, and the loop still expects one request: a wrong
         // type is not asked again.
         return p.judge(JudgeQuery{"c"}, kProviderConversation) ==
                std::unexpected(ProviderError::unreadable_answer(
                    "judge", "expected a boolean verdict value, got a number"));
       }},
      {"assess", R"({"text":"Fine."})",
       [&](Provider& p) {
         return p.assess("Assess.", kProviderConversation) == Assessment{"Fine."};
       }},
      {"assess_with_evidence", R"({"text":"Fine."})",
       [&](Provider& p) {
         return p.assess_with_evidence("Assess.", kProviderConversation, evidence) ==
                Assessment{"Fine."};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case starts the log empty, so the count belongs to that case
    // alone.
    TempDir dir;
    auto provider = command(dir, c.reply);
    EXPECT_TRUE(c.call(*provider));
    EXPECT_EQ(request_count(dir), 1u);
    ASSERT_EQ(provider->process_records().size(), 1u);
    EXPECT_TRUE(provider->process_records()[0].judge_side);
  }
}

TEST(CommandRoleProvider, ASupervisorWithoutADecisionIsAskedThreeTimesInAll) {
  TempDir dir;
  // The usage of all three requests is added up: 3 × 2 gives 6 input tokens and 3 × 0.5 gives a
  // cost of 1.5. Counts that no reply reported stay unset, not zero.
  auto provider = command(
      dir, R"({"completion":false,"reason":"unsure","usage":{"input_tokens":2,"cost_usd":0.5}})");
  SupervisorQuery query;
  auto answer = provider->supervise(query, kProviderConversation, std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(request_count(dir), 3u);
  EXPECT_EQ(*answer, (SupervisorAnswer{
                         {SupervisorDecision::NoInstruction{"unsure"}},
                         bridlewick::Usage{6, std::nullopt, std::nullopt, std::nullopt, 1.5}}));

  TempDir lost_dir;
  auto lost_provider = command(lost_dir, R"({"completion":false,"reason":"unsure"})");
  // When the query carries a lost turn, the same undecided reply is accepted at the first request.
  query.lost = LostTurn{"timeout", std::nullopt};
  ASSERT_TRUE(lost_provider->supervise(query, kProviderConversation, std::nullopt));
  EXPECT_EQ(request_count(lost_dir), 1u);

  TempDir broken_dir;
  auto broken = command(broken_dir, "not json");
  // Clearing the lost turn brings back the case that would ask three times, so the single request
  // below shows that an unreadable reply ends the call at once.
  query.lost.reset();
  EXPECT_FALSE(broken->supervise(query, kProviderConversation, std::nullopt));
  EXPECT_EQ(request_count(broken_dir), 1u);
}

TEST(RunningProviderTree, LeafKindsComeFromTheirFactories) {
  ProviderFactories factories;
  // A null factory must give a configuration error that names the kind.
  factories.bridlewick = nullptr;
  auto missing =
      build_running_provider(ResolvedProvider{ResolvedProvider::Bridlewick{}}, factories, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), EngineError::configuration(
                                 "provider kind `bridlewick` is not available in this build"));

  std::vector<std::string> built;
  factories.llmlint_probe = [](const LlmlintProvider&) -> std::expected<void, ProviderError> {
    return {};
  };
  // Records the binary it was asked for and hands back a command provider, so the test needs no
  // real `llmlint`. The probe above reports success to let the build get this far.
  factories.llmlint = [&](LlmlintProvider settings, std::shared_ptr<SpawnHook>) {
    built.push_back(settings.bin);
    return make_command_provider(CommandProvider{{"true"}}, nullptr);
  };
  ResolvedProvider::Split split;
  // The skill leaf is a plain command, so `built` must end with one entry, from the judge leaf.
  split.skill = ResolvedProvider{ResolvedProvider::Command{{"sh"}}};
  split.judges = {ResolvedJudge{"lint", ResolvedProvider{ResolvedProvider::Llmlint{"my-llmlint"}}}};
  auto tree = build_running_provider(ResolvedProvider{split}, factories, nullptr);
  ASSERT_TRUE(tree) << fmt_engine_error(tree.error());
  EXPECT_EQ(built, std::vector<std::string>{"my-llmlint"});
  // An empty command is refused while the tree is being built, before any turn is asked for.
  EXPECT_EQ(
      build_running_provider(ResolvedProvider{ResolvedProvider::Command{}}, factories, nullptr)
          .error(),
      EngineError::configuration("invalid input: provider command is empty"));
}

}  // namespace
}  // namespace vantorel
