// The driver-backed and llmlint kinds as the engine sees them: built by the default factories
// and asked through the provider interface, against a stand-in llmlint child.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "judge/panel/provider_tree_runtime.hpp"
#include "judge/provider/provider_factories.hpp"

namespace vantorel {
namespace {

using base::testing::TempDir;
using base::testing::write_file_text;

// Answers the version probe, then fails every lint with a two-line report.
constexpr std::string_view kStandInLlmlint = R"(#!/bin/sh
case "$1" in
  --version) echo "0.4.3" ;;
  lint) echo "2 problems found"; echo "a.cpp:1: unused variable"; exit 1 ;;
  *) exit 2 ;;
esac
)";

TEST(HarnessRoleProviders, TheDefaultFactoriesBuildTheDriverKind) {
  auto built = build_running_provider(ResolvedProvider{ResolvedProvider::Bridlewick{}},
                                      ProviderFactories{}, nullptr);
  ASSERT_TRUE(built) << fmt_engine_error(built.error());
  Provider& provider = **built;
  EXPECT_FALSE(provider.is_command_only());
  EXPECT_EQ(provider.worker_turn_control(), std::nullopt);
  EXPECT_TRUE(provider.turn_records().empty());
  EXPECT_EQ(provider.take_turn_state(), std::nullopt);
  EXPECT_TRUE(provider.take_labelled_events().empty());
}

TEST(HarnessRoleProviders, AnLlmlintJudgeLintsTheWorktreeAndRecordsItsRun) {
  TempDir dir;
  const auto bin = dir.path() / "llmlint";
  write_file_text(bin, kStandInLlmlint);
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);

  ResolvedLlmlint lint;
  lint.bin = bin.string();
  auto built =
      build_running_provider(ResolvedProvider{lint}, ProviderFactories{}, nullptr);  // probes
  ASSERT_TRUE(built) << fmt_engine_error(built.error());
  Provider& provider = **built;
  provider.set_history_scope(HistoryScope{"s", "lint"});
  provider.set_label("lint");

  const Conversation conversation = {{MessageRole::user, "fix it", {}},
                                     {MessageRole::assistant, "done", {}}};
  auto verdict = provider.judge_with_evidence(JudgeQuery{"is it clean"}, conversation,
                                              EvidenceContext{dir.path().string(), {}, {}});
  ASSERT_TRUE(verdict) << fmt_provider_error(verdict.error());
  EXPECT_EQ(verdict->value, JudgeValue{false});
  EXPECT_EQ(verdict->reason, "2 problems found");

  const std::vector<TurnRecord> records = provider.turn_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].side, TurnSide::judge);
  EXPECT_TRUE(records[0].attribution.tool_ms);
  ASSERT_EQ(provider.process_records().size(), 1u);
  EXPECT_TRUE(provider.process_records()[0].judge_side);
  auto state = provider.take_turn_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->labels, (std::map<std::string, std::string>{
                               {"judge", "lint"}, {"session", "s"}, {"turn", "1"}}));
  EXPECT_EQ(provider.take_turn_state(), std::nullopt);

  // Without a tree to lint, or for a role it does not play, it refuses before running anything.
  for (const auto& refused : {provider.judge(JudgeQuery{"is it clean"}, conversation).error(),
                              provider.respond(Skill{}, conversation, std::nullopt).error(),
                              provider.assess("why", conversation).error()}) {
    EXPECT_TRUE(std::holds_alternative<ProviderError::Invalid>(refused.value))
        << fmt_provider_error(refused);
  }
  EXPECT_EQ(provider.process_records().size(), 1u);
}

}  // namespace
}  // namespace vantorel
