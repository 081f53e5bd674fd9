// One whole conversation from a judge configuration on disk to its outcome: the worker's turns
// run by the built `bridlewick` executable over a stand-in harness, the judging by a stand-in
// command script, every one a child process.
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "driver/testing/mock_harness_bin.hpp"
#include "judge/config/judge_config.hpp"
#include "judge/conversation/run_conversation.hpp"
#include "judge/posture/config_validation.hpp"
#include "judge/testing/env_hook.hpp"
#include "judge/testing/test_environment.hpp"

namespace vantorel {
namespace {

using base::testing::read_file_text;
using base::testing::TempDir;
using base::testing::write_file_text;

// The judge: completes on the first decision, passes every criterion. Logs each op.
constexpr std::string_view kJudge = R"(#!/bin/sh
req=$(cat)
op=$(printf '%s' "$req" | cut -d'"' -f4)
echo "$op" >> "$(dirname "$0")/ops.log"
case "$op" in
  supervisor) printf '{"completion":true,"reason":"the worker answered"}' ;;
  judge) printf '{"value":true,"reason":"met"}' ;;
  *) echo "unknown op $op" >&2; exit 3 ;;
esac
)";

TEST(BridlewickConversation, ADriverWorkerAndACommandJudgeRunToTheOutcome) {
  TempDir dir;
  bridlewick::testing::MockHarnessBin bin;
  const auto judge = dir.path() / "judge.sh";
  write_file_text(judge, kJudge);
  const std::string config_text =
      "provider:\n"
      "  kind: split\n"
      "  skill: {kind: bridlewick, bin: '" +
      bridlewick::testing::bridlewick_executable().string() +
      "', mock_harness: [claude-code]}\n"
      "  judges: [{kind: command, label: reviewer, command: [sh, '" +
      judge.string() +
      "']}]\n"
      "task: Say hello.\n"
      "session: e2e\n"
      "user: {persona: a tester, max_turns: 2}\n"
      "evals: [{criterion: it greets}]\n";
  write_file_text(dir.path() / "judge.yaml", config_text);

  auto parsed = parse_judge_config(read_file_text(dir.path() / "judge.yaml"));
  ASSERT_TRUE(parsed) << fmt_engine_error(parsed.error());
  testing::TestEnvironment environment;
  auto resolved = validate_judge_config(std::move(*parsed), environment.env());
  ASSERT_TRUE(resolved) << fmt_engine_error(resolved.error());

  auto env = bin.child_env();
  env.emplace_back("HOME", dir.path().string());
  env.emplace_back("XDG_STATE_HOME", (dir.path() / "state").string());
  env.emplace_back("XDG_CONFIG_HOME", (dir.path() / "config").string());
  env.emplace_back("BRIDLEWICK_HARNESSES", "claude-code");
  ConversationPlan plan{std::move(*resolved)};
  plan.spawn_hook = std::make_shared<testing::EnvHook>(std::move(env));
  auto outcome = run_conversation(std::move(plan), ProviderFactories{});
  ASSERT_TRUE(outcome) << fmt_engine_error(outcome.error().error);

  EXPECT_EQ(read_file_text(dir.path() / "ops.log"), "supervisor\njudge\n");
  EXPECT_TRUE(outcome->satisfied);
  EXPECT_EQ(outcome->completion_reason, "the worker answered");
  ASSERT_EQ(outcome->transcript.size(), 2u);
  EXPECT_EQ(outcome->transcript[1].content, "ok");
  ASSERT_EQ(outcome->verdicts.size(), 1u);
  EXPECT_EQ(outcome->verdicts[0].criterion, "it greets");
  // The driver's turn is the worker's, grouped by the hook; the judge's are judge-side.
  ASSERT_EQ(outcome->processes.size(), 3u);
  EXPECT_EQ(outcome->processes[0].role, "respond");
  EXPECT_FALSE(outcome->processes[0].judge_side);
  EXPECT_EQ(outcome->processes[0].group_note, "grouped");
  EXPECT_TRUE(outcome->processes[1].judge_side);
  // The worker's turn was read back from the driver's report into the timing.
  EXPECT_TRUE(outcome->timing);
}

}  // namespace
}  // namespace vantorel
