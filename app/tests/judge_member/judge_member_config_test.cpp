// A judge member's plan from its composed file and environment, and its spawn hook.
#include "app/judge_member/judge_member_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/runstore/signals.hpp"
#include "app/testing/test_files.hpp"
#include "base/proc/child_process.hpp"
#include "judge/config/judge_config.hpp"

namespace tessaloom {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vantorel::ProviderKind;

TEST(JudgeOverrides, EachVariableFillsItsFieldOrIsRefusedWithItsValue) {
  struct Case {
    std::string name;
    std::string value;
    std::optional<std::uint32_t> max_turns;
    std::optional<ProviderKind> provider;
    // When set, it is also the value the message must quote, unchanged and with its spaces.
    std::string refusal;  // empty: accepted
  };
  const std::string turns_refusal = "VANTOREL_MAX_TURNS must be a non-negative integer, got `{}`";
  const std::string provider_refusal =
      "VANTOREL_PROVIDER must be `bridlewick`, `command`, or `split`, got `{}`";
  // Turns must fit 32 bits: 4294967295 is accepted and 4294967296, one more, is refused. A leading
  // plus is allowed, surrounding spaces are not trimmed, and an empty value counts as unset.
  // Provider names match in any letter case. "llmlint" is accepted at this stage although the
  // refusal text does not list it; loading a member's configuration turns it down later.
  const std::vector<Case> cases = {
      {"VANTOREL_MAX_TURNS", "+7", 7, {}, ""},
      {"VANTOREL_MAX_TURNS", "0", 0, {}, ""},
      {"VANTOREL_MAX_TURNS", "4294967295", 4294967295u, {}, ""},
      {"VANTOREL_MAX_TURNS", "", {}, {}, ""},
      {"VANTOREL_MAX_TURNS", "-1", {}, {}, "-1"},
      {"VANTOREL_MAX_TURNS", " 7", {}, {}, " 7"},
      {"VANTOREL_MAX_TURNS", "7 ", {}, {}, "7 "},
      {"VANTOREL_MAX_TURNS", "+", {}, {}, "+"},
      {"VANTOREL_MAX_TURNS", "-", {}, {}, "-"},
      {"VANTOREL_MAX_TURNS", "4294967296", {}, {}, "4294967296"},
      {"VANTOREL_PROVIDER", "SPLIT", {}, ProviderKind::split, ""},
      {"VANTOREL_PROVIDER", "Command", {}, ProviderKind::command, ""},
      {"VANTOREL_PROVIDER", "llmlint", {}, ProviderKind::llmlint, ""},
      {"VANTOREL_PROVIDER", "openai", {}, {}, "openai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    const auto overrides = read_judge_overrides(EnvView{{c.name, c.value}});
    if (!c.refusal.empty()) {
      ASSERT_FALSE(overrides);
      const std::string& pattern =
          c.name == "VANTOREL_MAX_TURNS" ? turns_refusal : provider_refusal;
      // The pattern is picked while the test runs, so fmt::runtime is needed to skip the
      // compile-time check of the format string.
      EXPECT_EQ(overrides.error(), fmt::format(fmt::runtime(pattern), c.refusal));
      continue;
    }
    ASSERT_TRUE(overrides) << overrides.error();
    // Both fields are compared in every accepted case, which also shows that setting one variable
    // leaves the other's field empty.
    EXPECT_EQ(overrides->max_turns, c.max_turns);
    EXPECT_EQ(overrides->provider, c.provider);
  }
}

TEST(JudgeOverrides, TextsListsAndTheOrderOfRefusals) {
  // Artifacts are split at colons and empty pieces dropped, so "a::b:" gives two entries. The task
  // keeps its outer spaces, and an empty persona is the same as none.
  const auto texts = read_judge_overrides(EnvView{
      {"VANTOREL_ARTIFACTS", "a::b:"},
      {"VANTOREL_SESSION", "s"},
      {"VANTOREL_SKILL", "/skills/x"},
      {"VANTOREL_TASK", " keep spaces "},
      {"VANTOREL_PERSONA", ""},
  });
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->artifacts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts->session, "s");
  EXPECT_EQ(texts->skill, std::filesystem::path("/skills/x"));
  EXPECT_EQ(texts->task, " keep spaces ");
  EXPECT_EQ(texts->persona, std::nullopt);

  // A value made only of separators is accepted and gives an empty list.
  const auto colon = read_judge_overrides(EnvView{{"VANTOREL_ARTIFACTS", ":"}});
  ASSERT_TRUE(colon);
  EXPECT_EQ(colon->artifacts, std::vector<std::string>{});

  // Both values are bad, but the turn count is checked first and only its refusal is returned.
  const auto both =
      read_judge_overrides(EnvView{{"VANTOREL_MAX_TURNS", "x"}, {"VANTOREL_PROVIDER", "nope"}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "VANTOREL_MAX_TURNS must be a non-negative integer, got `x`");
}

// Builds launches and skill folders under one scratch folder, so relative paths in a composed file
// have a known place to lead to.
class JudgeMemberConfigTest : public ::testing::Test {
 protected:
  // A launch whose composed file is <tmp>/r/m/vantorel.yaml holding `yaml`.
  JudgeLaunch launch(const std::string& yaml) {
    // The file sits two levels down so that "../skills/x" in it leads to r/skills/x, still inside
    // the scratch folder.
    const auto member = dir_.path() / "r" / "m";
    testing::write_file(member / "vantorel.yaml", yaml);
    JudgeLaunch out;
    out.config_file = member / "vantorel.yaml";
    out.task = "the member's task";
    // This folder is not created, so loading a plan must not depend on the worktree being there.
    out.worktree = dir_.path() / "work";
    return out;
  }
  // Creates a folder holding a small SKILL.md and returns the folder's path, not the file's, which
  // is the form the plan's skill path is compared with.
  std::string skill_dir(const std::string& relative) {
    const auto dir = dir_.path() / relative;
    testing::write_file(dir / "SKILL.md", "---\nname: x\n---\nDo it.\n");
    return dir.string();
  }

  testing::TempDir dir_;
};

TEST_F(JudgeMemberConfigTest, TheMembersTaskWinsAndTheDefaultSkillWorksInTheWorktree) {
  // Three tasks compete: the launch's, the file's and the environment's. The launch's wins over
  // both, while the turn limit from the same environment still applies.
  const auto plan = load_judge_member_config(
      launch("task: file task\nprovider: {kind: command, command: [sh]}\n"),
      EnvView{{"VANTOREL_TASK", "env task"}, {"VANTOREL_MAX_TURNS", "3"}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->config.task, "the member's task");
  EXPECT_EQ(plan->config.max_turns, 3u);
  // Neither the file nor the environment names a skill, so the path falls back to the launch's
  // worktree.
  EXPECT_EQ(plan->config.skill.path, (dir_.path() / "work").string());
  // This launch sets only a file, a task and a worktree, which gives a plan with no hook and no
  // inbox.
  EXPECT_EQ(plan->spawn_hook, nullptr);
  EXPECT_FALSE(plan->note_inbox);

  // A run started without --dir names its folder "."; the worker's driver needs it by name.
  JudgeLaunch here = launch("provider: {kind: command, command: [sh]}\n");
  here.worktree = ".";
  // This document has no task of its own; the one in the launch is enough.
  const auto in_place = load_judge_member_config(here, {});
  ASSERT_TRUE(in_place) << in_place.error();
  EXPECT_EQ(in_place->config.skill.path, std::filesystem::current_path().string());
}

TEST_F(JudgeMemberConfigTest, ARelativeSkillIsRebasedOntoTheFileButAnOverridingOneIsNot) {
  const std::string rebased = skill_dir("r/skills/x");
  // The path is resolved against the folder of the composed file, not the current folder: r/m plus
  // "../skills/x" gives r/skills/x. It is compared as text, so the ".." must be gone from the
  // result.
  const auto plan = load_judge_member_config(
      launch("task: t\nskill: ../skills/x\nprovider: {kind: command, command: [sh]}\n"), {});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->config.skill.path, rebased);

  const std::string given = skill_dir("elsewhere/y");
  // The variable replaces the file's skill and is used exactly as given.
  const auto overridden = load_judge_member_config(
      launch("task: t\nskill: ../skills/x\nprovider: {kind: command, command: [sh]}\n"),
      EnvView{{"VANTOREL_SKILL", given}});
  ASSERT_TRUE(overridden) << overridden.error();
  EXPECT_EQ(overridden->config.skill.path, given);
}

TEST_F(JudgeMemberConfigTest, FailuresComeInTheOrderOfTheSteps) {
  // The steps run in this order: read the file, parse it, then apply the overrides. The first
  // failure ends the load, so its message is the one returned.
  JudgeLaunch missing;
  missing.config_file = dir_.path() / "none.yaml";
  const auto unreadable = load_judge_member_config(missing, {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "cannot read " + missing.config_file.string() +
                                    ": No such file or directory (os error 2)");

  // A bad document is reported before a bad override.
  const auto bad_yaml =
      load_judge_member_config(launch("task: [\n"), EnvView{{"VANTOREL_MAX_TURNS", "x"}});
  ASSERT_FALSE(bad_yaml);
  EXPECT_THAT(bad_yaml.error(), ::testing::StartsWith("config error: "));

  // The document is valid this time, so the load gets as far as the override and returns its
  // message without a "config error: " prefix.
  const auto bad_override =
      load_judge_member_config(launch("task: t\nprovider: {kind: command, command: [sh]}\n"),
                               EnvView{{"VANTOREL_PROVIDER", "x"}});
  ASSERT_FALSE(bad_override);
  EXPECT_EQ(bad_override.error(),
            "VANTOREL_PROVIDER must be `bridlewick`, `command`, or `split`, got `x`");

  // This value passes the reading of the overrides, as the table above shows, but a member cannot
  // be loaded with it. The refusal still names the variable, so the user can tell where the value
  // came from.
  const auto llmlint =
      load_judge_member_config(launch("task: t\nprovider: {kind: command, command: [sh]}\n"),
                               EnvView{{"VANTOREL_PROVIDER", "llmlint"}});
  ASSERT_FALSE(llmlint);
  EXPECT_THAT(llmlint.error(), HasSubstr("VANTOREL_PROVIDER"));
}

TEST(JudgeSpawnHook, OnlyAWorkerTurnGetsTheWorkerConfigurationAndEveryChildIsMarked) {
  // The first path is what a worker's child receives as its configuration; the second is the value
  // of the mark set on children of both sides.
  JudgeSpawnHook hook("/run/members/m/agent.toml", "/run/members/m");
  for (const auto& [role, judge_side] :
       std::vector<std::pair<std::string, bool>>{{"respond", false},
                                                 {"judge", true},
                                                 {"supervisor", true},
                                                 {"user", true},
                                                 {"assess", true},
                                                 {"llmlint", true}}) {
    SCOPED_TRACE(role);
    base::ChildSpec command;
    command.program = "bridlewick";
    command.args = {"run", "-"};
    ASSERT_TRUE(hook.prepare(command, base::SpawnContext{role, "bridlewick", judge_side}));
    // The configuration goes after the existing arguments, so "run -" keeps its place. A
    // judge-side child must keep its arguments untouched, or it would run with the worker's
    // configuration.
    if (judge_side) {
      EXPECT_THAT(command.args, ElementsAre("run", "-"));
    } else {
      EXPECT_THAT(command.args, ElementsAre("run", "-", "--config", "/run/members/m/agent.toml"));
    }
    EXPECT_THAT(command.env_add, ::testing::Contains(std::pair<std::string, std::string>(
                                     "TESSALOOM_SCRATCH_DIR", "/run/members/m")));
  }
}

// The hook ends a provider's child once the run or the member is asked to stop, and only then.
TEST(JudgeSpawnHook, AsksToStopOnceTheMemberIsStopped) {
  testing::TempDir run;
  // The hook is given no run folder. It has to work out both the run and the member's name from
  // this path, so the members/m layout matters.
  const auto member_dir = run.path() / "members" / "m";
  std::filesystem::create_directories(member_dir);
  std::filesystem::create_directories(signals_dir(run.path()));
  JudgeSpawnHook hook(member_dir / "agent.toml", member_dir);
  EXPECT_FALSE(hook.stop_requested());

  // Stop files of all members share one folder and differ by name, so the hook must look for its
  // own and not for just any file there.
  testing::write_file(member_stop_path(signals_dir(run.path()), "other"), "");
  EXPECT_FALSE(hook.stop_requested()) << "another member's stop";
  testing::write_file(member_stop_path(signals_dir(run.path()), "m"), "");
  EXPECT_TRUE(hook.stop_requested());
  // Removed before the run's stop file is written, so that the next check can be true only because
  // of the run's file.
  std::filesystem::remove(member_stop_path(signals_dir(run.path()), "m"));
  testing::write_file(signals_dir(run.path()) / kRunStopFileName, "");
  EXPECT_TRUE(hook.stop_requested());
  std::filesystem::remove(signals_dir(run.path()) / kRunStopFileName);
  // The answer follows the files at the time of the call: once they are gone the hook reports no
  // stop, even though it reported one before.
  EXPECT_FALSE(hook.stop_requested());
}

}  // namespace
}  // namespace tessaloom
