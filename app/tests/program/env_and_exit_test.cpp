#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include "app/verbs/maintenance.hpp"
#include "app/verbs/smoke.hpp"
#include "app/verbs/sweep.hpp"
#include "base/testing/temp_dir.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/program/app_error.hpp"

namespace tessaloom {
namespace {

TEST(EnvSnapshot, KeepsUtf8PairsSplitAtTheFirstEqualsAfterTheFirstCharacter) {
  const std::vector<std::string_view> entries = {
      "B=2",
      "A=1",
      "=C=3",
      "EMPTY=",
      "BAD=\xff",
      "\xff"
      "N=1",
      "NOEQ",
      "A=9",
      "=",
      "X==y",
      "\xc3\xa9=e",
  };
  const EnvSnapshot env = snapshot_env_entries(entries);
  std::vector<std::pair<std::string, std::string>> got(env.vars.begin(), env.vars.end());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"=C", "3"}, {"A", "9"}, {"B", "2"}, {"EMPTY", ""}, {"X", "=y"}, {"\xc3\xa9", "e"},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(env.get("EMPTY"), std::string_view(""));  // set, though empty
  EXPECT_EQ(env.get("BAD"), std::nullopt);            // as if unset
}

TEST(EnvSnapshot, TakesTheLiveEnvironmentOnce) {
  ::setenv("TESSALOOM_CLI_TEST_VAR", "before", 1);
  const EnvSnapshot env = snapshot_env();
  ::setenv("TESSALOOM_CLI_TEST_VAR", "after", 1);
  EXPECT_EQ(env.get("TESSALOOM_CLI_TEST_VAR"), std::string_view("before"));
  ::unsetenv("TESSALOOM_CLI_TEST_VAR");
}

TEST(ExitStatus, MapsCodesAndErrors) {
  EXPECT_EQ(exit_status_for(0u), 0);
  EXPECT_EQ(exit_status_for(1u), 1);
  EXPECT_EQ(exit_status_for(255u), 255);
  EXPECT_EQ(exit_status_for(256u), 1);
  EXPECT_EQ(exit_status_for(std::numeric_limits<std::uint32_t>::max()), 1);

  const AppResult<std::uint32_t> config = std::unexpected(AppError::config("bad graph"));
  EXPECT_EQ(exit_status_for(config), 2);
  EXPECT_EQ(error_line(config.error()), "tessaloom: invalid config: bad graph\n");
  const AppResult<std::uint32_t> member = std::unexpected(AppError::member("worker", "it broke"));
  EXPECT_EQ(exit_status_for(member), 1);
  EXPECT_EQ(error_line(member.error()), "tessaloom: member 'worker' failed: it broke\n");
}

TEST(Dispatch, SweepAndSmokeRunThroughTheirInvocations) {
  base::testing::TempDir root;
  const std::string entries[] = {
      "TESSALOOM_STATE_DIR=" + (root.path() / "runs").string(),
      "TMPDIR=" + (root.path() / "tmp").string(),
      "TESSALOOM_BRIDLEWICK_BIN=" + (root.path() / "no-such-bridlewick").string()};
  const std::vector<std::string_view> views(std::begin(entries), std::end(entries));
  const EnvSnapshot env = snapshot_env_entries(views);
  std::ostringstream out;
  const VerbContext context{env, out, out};

  SweepArgs sweep_args;
  sweep_args.dry_run = true;
  const auto sweep = Invocation(sweep_args, sweep_verb).run(context);
  ASSERT_TRUE(sweep.has_value()) << fmt_app_error(sweep.error());
  EXPECT_EQ(*sweep, 0u);
  EXPECT_TRUE(out.str().starts_with("sweep: examined family runs at ")) << out.str();

  out.str("");
  const auto smoke = Invocation(SmokeArgs{root.path() / "work"}, smoke_verb).run(context);
  ASSERT_FALSE(smoke.has_value());
  EXPECT_EQ(fmt_app_error(smoke.error()), "invalid config: cannot run " +
                                              (root.path() / "no-such-bridlewick").string() +
                                              ": No such file or directory (os error 2)");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tessaloom
