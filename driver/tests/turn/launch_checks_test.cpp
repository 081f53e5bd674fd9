/*
 * Checks the two validations made on launch input, with the exact error texts, since callers get
 * the refusal as words.
 */
#include "driver/domain/runner/launch_checks.hpp"

#include <gtest/gtest.h>

namespace bridlewick {
namespace {

TEST(LaunchChecks, ALaunchArgvNamesAProgram) {
  EXPECT_EQ(new_launch_argv({}).error(), "a launch argv must name a program");
  // A program name of blanks alone counts as missing, just like an empty argv.
  EXPECT_EQ(new_launch_argv({"  ", "serve"}).error(), "a launch argv must name a program");
  auto argv = new_launch_argv({"opencode", "serve"});
  ASSERT_TRUE(argv);
  EXPECT_EQ(argv->program(), "opencode");
}

TEST(LaunchChecks, ClientIdsAreShortAndQuerySafe) {
  // 128 characters is the longest id accepted; 129 is refused below.
  EXPECT_EQ(check_client_id(std::string(128, 'a')), std::string(128, 'a'));
  EXPECT_EQ(check_client_id("run-7"), "run-7");
  EXPECT_EQ(check_client_id(std::string(129, 'a')).error(),
            "`" + std::string(129, 'a') + "` is not a usable client id");
  EXPECT_EQ(check_client_id("").error(), "`` is not a usable client id");
  // The hyphen in `run-7` passes but an underscore does not, and this refusal has its own message.
  EXPECT_EQ(check_client_id("a_b").error(), "`a_b` carries characters no query parameter may hold");
}

}  // namespace
}  // namespace bridlewick
