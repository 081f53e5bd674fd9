/*
 * Checks how a run decides whether and where to record its history, and how the session's name and
 * file are derived. open_history_for_run weighs the request, the config and the environment, and
 * gives an error, an empty optional when nothing is to be recorded, or an opened RunHistory whose
 * paths the later tests inspect. Tests that open a store work under the fixture's root and read
 * the warnings gathered through collect(). The name and path tests at the end need no store, so
 * they run without the fixture.
 */
#include <sys/stat.h>

#include <thread>

#include "driver/domain/history/run_history.hpp"
#include "driver/domain/names/session_name.hpp"
#include "driver/io/history/history_files.hpp"
#include "driver/tests/history/history_fixture.hpp"

namespace bridlewick {
namespace {

using testing_history::HistoryFixture;
using RunHistoryTest = HistoryFixture;

// An environment with nothing set, so a store can come only from the request or the config and the
// tests do not depend on the machine they run on.
std::optional<std::string> no_env(const char*) {
  return std::nullopt;
}

TEST_F(RunHistoryTest, MergesLabelsAndFailsOnAMalformedOneEvenWhenHistoryIsOff) {
  FileConfig config;
  config.history_labels = HistoryLabels{{"team", "config"}, {"env", "ci"}};
  HistoryRequest request;
  request.history = true;
  request.history_dir = root / "store";
  // Request labels are laid over the config's in order, and the last one for a key wins: team goes
  // from config to first to second. The config's env=ci has no rival and stays.
  request.history_labels = {"team=first", "team=second", "run=7"};
  auto opened = open_history_for_run(request, config, work, std::string("p"), collect(), no_env);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->labels, (HistoryLabels{{"env", "ci"}, {"run", "7"}, {"team", "second"}}));

  // Labels are checked before the decision to record, so a bad one is an error even with history
  // off, dry run or not. Here the key is fine and the value after the equals sign is empty.
  for (bool dry_run : {false, true}) {
    HistoryRequest bad;
    bad.history = false;
    bad.dry_run = dry_run;
    bad.history_labels = {"team="};
    auto refused = open_history_for_run(bad, config, work, std::nullopt, collect(), no_env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt_driver_error(refused.error()),
              "invalid history label: invalid history label `team`: value must not be empty");
  }
}

TEST_F(RunHistoryTest, DecidesWhetherTheRunRecordsHistory) {
  FileConfig on;
  on.history = true;
  on.history_dir = (root / "store").string();
  HistoryRequest dry;
  dry.dry_run = true;
  // The outer value says the call succeeded, the inner one whether there is a history. A dry run
  // gives success with nothing inside, although the config turns history on.
  auto none = open_history_for_run(dry, on, work, std::nullopt, collect(), no_env);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  HistoryRequest unset;
  auto from_config = open_history_for_run(unset, on, work, std::nullopt, collect(), no_env);
  ASSERT_TRUE(from_config && *from_config);

  HistoryRequest off;
  // An explicit false differs from an unset field: unset takes the config's true, false overrides
  // it.
  off.history = false;
  auto request_wins = open_history_for_run(off, on, work, std::nullopt, collect(), no_env);
  EXPECT_FALSE(*request_wins);
  EXPECT_FALSE(*open_history_for_run(unset, FileConfig{}, work, std::nullopt, collect(), no_env));
  // Checked before the next case, so that the single warning expected there is known to come from
  // it. Staying off by choice says nothing.
  EXPECT_TRUE(warnings.empty());

  // History is wanted but has nowhere to go. The run is not failed for it: it goes on unrecorded,
  // with one warning naming the ways to set a directory.
  HistoryRequest nowhere;
  nowhere.history = true;
  auto skipped = open_history_for_run(nowhere, FileConfig{}, work, std::nullopt, collect(), no_env);
  EXPECT_FALSE(*skipped);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "bridlewick: warning: history is enabled but no history directory could be resolved "
            "(pass --history-dir, set `history_dir`, or BRIDLEWICK_HISTORY_DIR); skipping "
            "history for this run");
}

TEST_F(RunHistoryTest, ResolvesTheDefaultStoreFromTheEnvironment) {
  const auto env = [](std::optional<std::string> state, std::optional<std::string> home) {
    // Captures by copy, because the returned lookup outlives the arguments it was built from.
    return [=](const char* name) -> std::optional<std::string> {
      return std::string(name) == "XDG_STATE_HOME" ? state
             : std::string(name) == "HOME"         ? home
                                                   : std::nullopt;
    };
  };
  // The order is the given directory, then XDG_STATE_HOME, then HOME. An empty string counts as
  // unset at each step, which is why the second case skips to /s and the last finds nothing.
  EXPECT_EQ(default_history_dir(std::string("/h"), env("/s", "/u")), "/h");
  EXPECT_EQ(default_history_dir(std::string(""), env("/s", "/u")), "/s/bridlewick/history");
  EXPECT_EQ(default_history_dir(std::nullopt, env("", "/u")), "/u/.local/state/bridlewick/history");
  EXPECT_EQ(default_history_dir(std::nullopt, env(std::nullopt, "")), std::nullopt);
}

TEST_F(RunHistoryTest, NamesTheSessionFileAndKeepsItPrivate) {
  // With the umask cleared, the modes checked below are those the code asked for, not ones the
  // umask happened to narrow. It is put back before the assertion, which could leave the test
  // early.
  const mode_t old_umask = ::umask(0);
  HistoryRequest request;
  // An empty pointer file means none, as the check on pointer_file below shows.
  request.history_pointer_file = "";
  auto history = open_run("Fix the Login!", request);
  ::umask(old_umask);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->name, "fix-the-login");
  EXPECT_EQ(history->project, work.string());
  EXPECT_EQ(history->project_slug, project_slug(work.string()));
  EXPECT_FALSE(history->pointer_file);
  EXPECT_EQ(history->store_dir, root / "store");
  EXPECT_EQ(history->session_path, history->project_slug + "/" + history->session + ".jsonl");
  EXPECT_EQ(history->session_file, history->store_dir / history->session_path);
  EXPECT_TRUE(history->session.starts_with("fix-the-login-"));
  EXPECT_TRUE(history->session.ends_with("-" + std::to_string(::getpid())));
  // Opening makes the store and project folders only. The session file appears with the first
  // append.
  EXPECT_FALSE(std::filesystem::exists(history->session_file));
  EXPECT_EQ(mode_of(root / "store"), 0700u);
  EXPECT_EQ(mode_of(root / "store" / history->project_slug), 0700u);

  ::umask(0);
  HistoryAppendFiles files;
  auto written = files.append(history->session_file, false, "{}\n");
  ::umask(old_umask);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(history->session_file), 0600u);
}

// Both runs have the same name and process id and may well open within the same second, so those
// parts alone cannot keep the files apart. Whatever does must still leave a valid session path.
TEST_F(RunHistoryTest, TwoRunsOfOneProcessNeverShareASessionFile) {
  auto first = open_run("same");
  auto second = open_run("same");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->session_file, second->session_file);
  EXPECT_TRUE(is_session_path(second->session_path));
}

TEST(RunHistoryNames, DerivesNamesFromPrompts) {
  // Runs of other characters become one hyphen, and a prompt without words is named "session". At
  // most six words are kept, and at most 48 characters: four words of ten with their hyphens make
  // 44, leaving room for "abcd". In the last case the cut at 48 would end on a hyphen, which is
  // dropped, leaving 47. The em space also separates words; its literal is split because the "b"
  // after it would be read as part of the hex escape.
  const struct {
    std::string prompt;
    std::string name;
  } cases[] = {
      {"Fix the failing login test, please!", "fix-the-failing-login-test-please"},
      {"?! ... ---", "session"},
      {"", "session"},
      {"one two three four five six seven", "one-two-three-four-five-six"},
      {"a\xE2\x80\x83"
       "b\tc",
       "a-b-c"},
      {"abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij",
       "abcdefghij-abcdefghij-abcdefghij-abcdefghij-abcd"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu vw",
       "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_from_prompt(c.prompt), c.name) << c.prompt;
}

TEST(RunHistoryNames, SessionPathsStayInsideTheStore) {
  EXPECT_EQ(history_file_path("work-p", "s-1"), "work-p/s-1.jsonl");
  // A project folder may not begin with a dot, which rules out ".index.d" as well as the steps to
  // the same or the parent directory.
  EXPECT_FALSE(history_file_path(".index.d", "s-1"));
  EXPECT_FALSE(history_file_path("..", "s-1"));
  EXPECT_FALSE(history_file_path(".", "s-1"));
  EXPECT_FALSE(history_file_path("a:b", "s-1"));
  // A session path is one folder and one file with a non-empty stem and the .jsonl ending; each
  // refused path breaks one of these.
  EXPECT_FALSE(is_session_path("a/b/c.jsonl"));
  EXPECT_FALSE(is_session_path("a/.jsonl"));
  EXPECT_FALSE(is_session_path("a/x.json"));
  EXPECT_TRUE(is_session_path("a\\x.jsonl"));
  // The stamp is in UTC: 1797193876 is 346 days and 73876 seconds into 2026, which is 13 December,
  // 20:31:16. It has no colons, which a session path could not hold in its folder name, as checked
  // above.
  EXPECT_EQ(session_stamp(1797193876), "20261213T203116Z");
}

}  // namespace
}  // namespace bridlewick
