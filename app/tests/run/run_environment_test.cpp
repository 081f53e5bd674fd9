/*
 * Checks what a run rests on before its members start: an id built from a name, an environment
 * read through a snapshot, and a directory that one claim holds at a time. The id names the
 * directory under the store, and the signals directory made inside it is where the latch leaves
 * its file. Directory tests work in temporary directories of their own, but the environment
 * variables and the umask belong to the whole process, so the tests that change them set the state
 * they start from.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/run/quiescence_latch.hpp"
#include "app/run/run_env.hpp"
#include "app/runstore/run_dir.hpp"
#include "app/runstore/run_id.hpp"
#include "app/tests/run/run_test_support.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;

TEST(RunId, SlugsKeepOneHyphenPerCharacter) {
  // A character, not a byte, becomes one hyphen: the two bytes of "\xC3\xBC" give the single
  // hyphen in "a-b". Runs are not merged, so the space and "#" give "--3", while hyphens at either
  // end are trimmed. The literals are split because a hex escape would otherwise swallow the "b"
  // or "c" that follows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Nightly Build #3", "nightly-build--3"},
      {"\xC3\x9C"
       "code",
       "code"},
      {"a\xC3\xBC"
       "b",
       "a-b"},
      {"-- !! --", ""},
      {"demo", "demo"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(run_id_slug(name), slug) << name;
}

TEST(RunId, NewIdsJoinSlugMillisecondsAndPid) {
  const auto instant = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234));
  EXPECT_EQ(new_run_id("Demo", instant).str(), fmt::format("demo-1234-{}", ::getpid()));
  // A name with nothing to keep leaves an id that begins with the joining hyphen, and the check
  // must still accept it.
  const RunId empty_slug = new_run_id("!!", instant);
  EXPECT_EQ(empty_slug.str(), fmt::format("-1234-{}", ::getpid()));
  EXPECT_TRUE(check_run_id(empty_slug.str()).has_value());
  // An instant before the epoch counts as 0 milliseconds, since a minus sign would read as one
  // more hyphen.
  EXPECT_EQ(new_run_id("x", std::chrono::system_clock::time_point(-1s)).str(),
            fmt::format("x-0-{}", ::getpid()));
}

TEST(RunId, CheckRefusesAnythingThatCouldLeaveTheStore) {
  for (const std::string text : {"", "Demo-1-2", "a/b", "a.b", "..", "a b"}) {
    auto checked = check_run_id(text);
    ASSERT_FALSE(checked.has_value()) << text;
    EXPECT_NE(fmt_app_error(checked.error()).find("is not a run id"), std::string::npos);
  }
  EXPECT_EQ(fmt_app_error(check_run_id("A\"b").error()),
            "invalid config: \"A\\\"b\" is not a run id: a run id is lowercase letters, digits, "
            "and hyphens, and this one would name a path outside the run store");
  EXPECT_EQ(run_id_debug(RunId{"demo-1-2"}), "RunId(\"demo-1-2\")");
}

TEST(RunEnvironment, ReferencesExpandFromTheSnapshotOnly) {
  EnvSnapshot env;
  env.vars = {{"HOME", "/home/u"}};
  // A reference runs from "${" to the first "}". In "${${HOME}}" the name is therefore "${HOME",
  // which is not set and expands to nothing, leaving the last "}". An unclosed "${" and a bare "$"
  // stay as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"${HOME}/work", "/home/u/work"}, {"${MISSING}x", "x"}, {"$HOME", "$HOME"},
      {"a${HOME", "a${HOME"},           {"${${HOME}}", "}"},  {"cost $5", "cost $5"},
  };
  for (const auto& [value, expanded] : cases) {
    EXPECT_EQ(expand_env_references(value, env), expanded) << value;
  }
}

TEST(RunEnvironment, TimeoutsComeFromTheViewWithGraphValuesOnTop) {
  EnvSnapshot env;
  env.vars = {{"TESSALOOM_STALL_TIMEOUT", "10"}, {"BRIDLEWICK_HARNESSES", "x"}};
  // The graph's 2.5 wins over the snapshot's 10, and the heartbeat, set in neither, falls back to
  // 60 s.
  auto view = member_env_view({{"TESSALOOM_STALL_TIMEOUT", "2.5"}}, env);
  EXPECT_FALSE(view.contains("BRIDLEWICK_HARNESSES"));
  auto timeouts = read_watchdog_timeouts(view);
  ASSERT_TRUE(timeouts.has_value());
  EXPECT_EQ(timeouts->heartbeat, 60s);
  EXPECT_EQ(timeouts->stall, 2500ms);

  EnvView half{{"TESSALOOM_HEARTBEAT_TIMEOUT", "0.5"}};
  EXPECT_EQ(read_watchdog_timeouts(half)->heartbeat, 500ms);
  // The number is positive, so it is accepted, yet 0.1 ns is less than the one nanosecond the
  // duration counts in and becomes zero.
  EnvView tiny{{"TESSALOOM_HEARTBEAT_TIMEOUT", "1e-10"}};
  EXPECT_EQ(read_watchdog_timeouts(tiny)->heartbeat, 0ns);
  EnvView plus{{"TESSALOOM_HEARTBEAT_TIMEOUT", "+2"}};
  EXPECT_EQ(read_watchdog_timeouts(plus)->heartbeat, 2s);

  // The stall value is bad in each of these views too, so the message also shows that the
  // heartbeat is checked first. A variable set to empty text is refused, not treated as unset.
  for (const std::string bad : {"0", "-1", "inf", "NaN", " 5", "5s", "", "1e400", "0x10"}) {
    EnvView view_bad{{"TESSALOOM_HEARTBEAT_TIMEOUT", bad}, {"TESSALOOM_STALL_TIMEOUT", "junk"}};
    auto refused = read_watchdog_timeouts(view_bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(fmt_app_error(refused.error()),
              fmt::format("invalid config: TESSALOOM_HEARTBEAT_TIMEOUT must be a positive number "
                          "of seconds, got \"{}\"",
                          bad));
  }
}

TEST(RunEnvironment, ExportRemovesHarnessesAndRefusesABadPairWholly) {
  ::setenv("BRIDLEWICK_HARNESSES", "claude-code", 1);
  ::unsetenv("TESSALOOM_TEST_EXPORTED");
  EnvSnapshot env;
  env.vars = {{"HOME", "/home/u"}};
  auto refused = export_graph_env({{"A=B", "x"}, {"TESSALOOM_TEST_EXPORTED", "y"}}, env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(fmt_app_error(refused.error()).find("env \"A=B\": an environment variable name"),
            std::string::npos);
  // The refusal comes before any change: neither the removal nor the valid second pair has taken
  // effect.
  EXPECT_NE(::getenv("BRIDLEWICK_HARNESSES"), nullptr);
  EXPECT_EQ(::getenv("TESSALOOM_TEST_EXPORTED"), nullptr);

  // Even with no graph values to set, the export removes the harnesses variable.
  ASSERT_TRUE(export_graph_env({}, env).has_value());
  EXPECT_EQ(::getenv("BRIDLEWICK_HARNESSES"), nullptr);
  ASSERT_TRUE(export_graph_env({{"TESSALOOM_TEST_EXPORTED", "${HOME}/x"}}, env).has_value());
  EXPECT_STREQ(::getenv("TESSALOOM_TEST_EXPORTED"), "/home/u/x");
  ::unsetenv("TESSALOOM_TEST_EXPORTED");
}

TEST(RunDirectory, ASecondClaimOfTheSameRunIsRefused) {
  base::testing::TempDir store;
  const RunId id{"demo-1-2"};
  auto first = claim_run_dir(store.path(), id);
  ASSERT_TRUE(first.has_value());
  const std::string owner = base::testing::read_file_text(store.path() / "demo-1-2" / "owner.lock");
  EXPECT_TRUE(owner.starts_with(fmt::format("{} ", ::getpid())));
  EXPECT_TRUE(owner.ends_with("\n"));

  // The owner is this same process, so the lock has to hold between two claims within one process
  // as well.
  auto second = claim_run_dir(store.path(), id);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(fmt_app_error(second.error()),
            fmt::format("invalid config: {} is already owned by a live process",
                        (store.path() / "demo-1-2").string()));
  // Assigning an error destroys the claim held in `first`, which gives up the ownership; the
  // error's text plays no part.
  first = std::unexpected(AppError::config("released"));
  EXPECT_TRUE(claim_run_dir(store.path(), id).has_value());
}

// A run's directory holds whole prompts and replies: it is made its user's alone whatever the
// umask, and so is the run store when the claim makes it. A store that is there keeps its mode;
// the store's parents and what the run makes inside its directory follow the umask.
TEST(RunDirectory, TheRunDirectoryAndAStoreTheClaimMakesAreTheUsersAlone) {
  base::testing::TempDir root;
  // The mask keeps the permission, set-id and sticky bits and drops the file type.
  const auto mode_of = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  // Under 022 a directory made with default permissions gets 0755 and a file 0644, so 0700 below
  // can only come from the claim itself.
  const mode_t umask_before = ::umask(022);

  const auto store = root.path() / "state" / "tessaloom" / "runs";
  auto claim = claim_run_dir(store, RunId{"demo-1-2"});
  ASSERT_TRUE(claim.has_value()) << fmt_app_error(claim.error());
  ASSERT_TRUE(create_signals_dir(claim->run_dir).has_value());
  EXPECT_EQ(mode_of(root.path() / "state"), 0755u);
  EXPECT_EQ(mode_of(root.path() / "state" / "tessaloom"), 0755u);
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(mode_of(claim->run_dir), 0700u);
  EXPECT_EQ(mode_of(claim->run_dir / "owner.lock"), 0644u);
  EXPECT_EQ(mode_of(claim->run_dir / "signals"), 0755u);

  // With no mask at all the run directory is still private, and a store that was there is left
  // as its user made it.
  ::umask(0);
  // 0751 is neither the private 0700 nor the 0777 an empty umask allows, so a claim that touched
  // the mode would show.
  const auto shared = root.path() / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0751);
  auto second = claim_run_dir(shared, RunId{"demo-3-4"});
  ASSERT_TRUE(second.has_value()) << fmt_app_error(second.error());
  EXPECT_EQ(mode_of(shared), 0751u);
  EXPECT_EQ(mode_of(second->run_dir), 0700u);
  ::umask(umask_before);
}

TEST(RunDirectory, LatchWritesQuiescentOnceItsLastHoldGoes) {
  base::testing::TempDir store;
  ASSERT_TRUE(create_signals_dir(store.path()).has_value());
  const auto quiescent = store.path() / "signals" / "quiescent";

  // Two holds need two releases: the first leaves the count at 1, with no file and no call.
  auto latch = new_quiescence_latch(2, store.path());
  int heard = 0;
  latch->on_quiet([&] { ++heard; });
  latch->release();
  EXPECT_FALSE(std::filesystem::exists(quiescent));
  EXPECT_EQ(heard, 0);
  latch->release();
  EXPECT_EQ(base::testing::read_file_text(quiescent), "quiescent");
  EXPECT_EQ(heard, 1);
  latch->release();  // a stray release neither wraps the count nor calls the listener again
  EXPECT_EQ(latch->count(), 0u);
  EXPECT_EQ(heard, 1);

  // With no holds there is no release to wait for, so construction itself must write the file.
  base::testing::TempDir empty;
  ASSERT_TRUE(create_signals_dir(empty.path()).has_value());
  new_quiescence_latch(0, empty.path());
  EXPECT_EQ(base::testing::read_file_text(empty.path() / "signals" / "quiescent"), "quiescent");
}

}  // namespace
}  // namespace tessaloom
