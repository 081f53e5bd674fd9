// One whole conversation from a judge configuration on disk to its outcome, every party a stand-in
// command script run as a child process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "base/testing/temp_dir.hpp"
#include "judge/config/judge_config.hpp"
#include "judge/conversation/outcome_json.hpp"
#include "judge/conversation/run_conversation.hpp"
#include "judge/posture/config_validation.hpp"
#include "judge/testing/test_environment.hpp"

namespace vantorel {
namespace {

using base::testing::read_file_text;
using base::testing::TempDir;
using base::testing::write_file_text;

// Answers by the request's op: the worker edits a file on its second turn, the supervisor asks
// for tests once and then completes, judges pass, the assessment is one line. Every request is
// logged with its op.
constexpr std::string_view kStandIn = R"(#!/bin/sh
req=$(cat)
dir=$(dirname "$0")
op=$(printf '%s' "$req" | cut -d'"' -f4)
echo "$op" >> "$dir/ops.log"
turns=$(grep -c '^respond$' "$dir/ops.log")
case "$op" in
  respond)
    if [ "$turns" -ge 2 ]; then
      printf '{"message":"Added tests.","events":[{"kind":"tool_call","name":"Write","index":0}],"usage":{"input_tokens":100,"output_tokens":20}}'
    else
      printf '{"message":"Fixed the bug.","usage":{"input_tokens":80,"output_tokens":10}}'
    fi ;;
  supervisor)
    if [ "$turns" -ge 2 ]; then
      printf '{"completion":true,"reason":"fixed and tested","usage":{"input_tokens":5}}'
    else
      printf '{"completion":false,"message":"Add a test.","reason":"no test yet","usage":{"input_tokens":5}}'
    fi ;;
  judge)
    case "$req" in
      *'"numeric"'*) printf '{"value":8,"reason":"good"}' ;;
      *) printf '{"value":true,"reason":"met"}' ;;
    esac ;;
  assess) printf '{"text":"Careful, small change."}' ;;
  *) echo "unknown op $op" >&2; exit 3 ;;
esac
)";

// Signal 0 delivers nothing and only asks whether the process can be found. A child that has
// exited but was not waited for is still found, so ESRCH says more than that the child is dead:
// its parent has also collected its exit status.
bool reaped(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

TEST(CommandConversation, AConfigurationOnDiskRunsToItsOutcome) {
  TempDir dir;
  const auto script = dir.path() / "stand-in.sh";
  write_file_text(script, kStandIn);
  // One script plays every party, so a request can only be told apart by its op. The criterion
  // under user and the two evals make three judge requests, and max_turns of 4 leaves room beyond
  // the two worker turns the script needs.
  const std::string config_text =
      "provider: {kind: command, command: [sh, '" + script.string() +
      "']}\n"
      "task: Fix the off-by-one bug.\n"
      "session: run7\n"
      "user: {persona: a careful reviewer, done_when: The bug is fixed and tested., max_turns: 4}\n"
      "evals: [{criterion: is it readable}, {criterion: how good is it, kind: numeric, scale: [0, "
      "10]}]\n"
      "assessment: Assess the change.\n";
  write_file_text(dir.path() / "judge.yaml", config_text);

  auto parsed = parse_judge_config(read_file_text(dir.path() / "judge.yaml"));
  ASSERT_TRUE(parsed) << fmt_engine_error(parsed.error());
  testing::TestEnvironment environment;
  auto resolved = validate_judge_config(std::move(*parsed), environment.env());
  ASSERT_TRUE(resolved) << fmt_engine_error(resolved.error());

  auto outcome = run_conversation(ConversationPlan{std::move(*resolved)}, ProviderFactories{});
  ASSERT_TRUE(outcome) << fmt_engine_error(outcome.error().error);
  // Each child appends its op before it answers, so the log is the order in which requests were
  // made. The done_when criterion is judged first, then the two evals in their configured order,
  // and the assessment comes last.
  EXPECT_EQ(read_file_text(dir.path() / "ops.log"),
            "respond\nsupervisor\nrespond\nsupervisor\njudge\njudge\njudge\nassess\n");
  EXPECT_EQ(outcome->completion_reason, "fixed and tested");
  EXPECT_TRUE(outcome->satisfied);
  EXPECT_FALSE(outcome->turn_limit_reached);
  EXPECT_EQ(outcome->max_turns, 4u);
  // Usage adds up across both sides: input is 80 + 5 + 100 + 5 = 190 and output is 10 + 20 = 30.
  // The judge and assess answers carry no usage and add nothing.
  EXPECT_EQ(outcome->usage, (bridlewick::Usage{190, 30}));
  ASSERT_EQ(outcome->processes.size(), 8u);
  for (const ProcessRecord& process : outcome->processes) {
    EXPECT_TRUE(reaped(process.pid)) << process.pid;
    EXPECT_EQ(process.judge_side, process.role != "respond");
  }
  // The script answers 8 when it finds "numeric" in the request, so the third verdict also shows
  // that the kind of eval reached the judge. The number comes out as 8.0.
  EXPECT_EQ(
      base::to_compact_json(outcome_to_json(*outcome).at("verdicts")),
      R"([{"criterion":"The bug is fixed and tested.","kind":"boolean","verdict":{"value":true,"reason":"met"}},)"
      R"({"criterion":"is it readable","kind":"boolean","verdict":{"value":true,"reason":"met"}},)"
      R"({"criterion":"how good is it","kind":"numeric","verdict":{"value":8.0,"reason":"good"}}])");
  // The transcript alternates from the task at index 0, so index 2 is the supervisor's instruction
  // and index 3 the worker's second reply, the one with a tool event.
  EXPECT_EQ(outcome->transcript.at(2).content, "Add a test.");
  EXPECT_EQ(outcome->transcript.at(3).events.at(0).name, "Write");
  EXPECT_EQ(outcome->assessment, "Careful, small change.");
}

TEST(CommandConversation, AWorkerCommandThatFailsEndsTheConversationWithItsError) {
  TempDir dir;
  ResolvedConfig config;
  config.task = "Fix it.";
  config.skill = Skill{"agent", ".", ""};
  config.session = "s";
  // The child reads its whole request before it fails, so its exit status and its stderr line are
  // what there is to report. With no user set, no supervisor takes up the failure.
  config.provider = ResolvedProvider{
      ResolvedProvider::Command{{"sh", "-c", "cat >/dev/null; echo broken >&2; exit 4"}}};
  auto outcome = run_conversation(ConversationPlan{config}, ProviderFactories{});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(fmt_engine_error(outcome.error().error),
            "run failed: provider error (respond): provider exited with exit status: 4: broken");
  ASSERT_EQ(outcome.error().processes.size(), 1u);
  EXPECT_TRUE(reaped(outcome.error().processes[0].pid));
}

TEST(CommandConversation, AWorkerChildThatDiesIsALostTurnTheSupervisorHearsOf) {
  TempDir dir;
  const std::string log = (dir.path() / "ops.log").string();
  // The first worker child kills itself; the supervisor asks for another try, which succeeds.
  const std::string script =
      "req=$(cat); op=$(printf '%s' \"$req\" | cut -d'\"' -f4); echo \"$op\" >> '" + log +
      "'; case \"$op\" in respond) [ $(grep -c respond '" + log +
      "') -eq 1 ] && kill -9 $$; printf '{\"message\":\"ok\",\"done\":true}' ;; "
      "supervisor) case \"$req\" in *'\"cause\":\"protocol\"'*) printf "
      "'{\"completion\":false,\"message\":\"Try again.\",\"reason\":\"lost\"}' ;; esac ;; esac";
  // The op is logged before the count is taken, so the first worker child counts 1 and kills its
  // shell, while the second counts 2 and answers with done set, which ends the loop. The
  // supervisor branch prints nothing unless the request names the cause protocol, a cause that
  // brings no pause under the default pacing.
  ResolvedConfig config;
  config.task = "Fix it.";
  config.skill = Skill{"agent", ".", ""};
  config.session = "s";
  config.user = ResolvedUser{"a tester", {}, std::nullopt};
  config.provider = ResolvedProvider{ResolvedProvider::Command{{"sh", "-c", script}}};
  auto outcome = run_conversation(ConversationPlan{config}, ProviderFactories{});
  ASSERT_TRUE(outcome) << fmt_engine_error(outcome.error().error);
  EXPECT_EQ(read_file_text(log), "respond\nsupervisor\nrespond\n");
  // The lost turn left no reply, so the supervisor's instruction directly follows the task.
  EXPECT_EQ(outcome->transcript.at(1).content, "Try again.");
  ASSERT_EQ(outcome->processes.size(), 3u);
  for (const ProcessRecord& process : outcome->processes) EXPECT_TRUE(reaped(process.pid));
}

}  // namespace
}  // namespace vantorel
