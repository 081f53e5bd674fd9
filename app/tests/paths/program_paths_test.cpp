/*
 * Checks how the program turns its environment and task options into a runs directory, a temporary
 * directory, a harness program and the task text. The resolvers are given an EnvSnapshot, and the
 * cases that reach the temporary directory also set or unset the live TMPDIR so the machine's own
 * value cannot leak in. Task text must come back byte for byte or be refused with an exact
 * message.
 */
#include "app/paths/program_paths.hpp"

#include <fstream>

#include "app/tests/paths/paths_test_support.hpp"
#include "base/text/quote.hpp"

namespace {

using paths_test::env_of;
using paths_test::LiveEnvVar;
using tessaloom::EnvSnapshot;

// TESSALOOM_STATE_DIR is used as it stands, while HOME, or the temporary directory in its place,
// gets `.local/state/tessaloom/runs` appended.
TEST(RunsDir, StateDirThenHomeThenPlatformTemp) {
  EXPECT_EQ(tessaloom::resolve_runs_dir(
                env_of({{"TESSALOOM_STATE_DIR", "/srv/runs"}, {"HOME", "/home/ann"}})),
            "/srv/runs");
  // Set but empty: an empty path, no fallback to HOME.
  EXPECT_EQ(
      tessaloom::resolve_runs_dir(env_of({{"TESSALOOM_STATE_DIR", ""}, {"HOME", "/home/ann"}})),
      "");
  EXPECT_EQ(tessaloom::resolve_runs_dir(env_of({{"HOME", "/home/ann"}})),
            "/home/ann/.local/state/tessaloom/runs");
  {
    // The braces end this override before the next one begins, so TMPDIR is restored in between.
    LiveEnvVar tmpdir("TMPDIR", "/var/scratch");
    EXPECT_EQ(tessaloom::resolve_runs_dir(EnvSnapshot{}),
              "/var/scratch/.local/state/tessaloom/runs");
  }
  {
    LiveEnvVar tmpdir("TMPDIR", std::nullopt);
    EXPECT_EQ(tessaloom::resolve_runs_dir(EnvSnapshot{}), "/tmp/.local/state/tessaloom/runs");
  }
}

TEST(TempDir, SnapshotWinsOverTheLiveEnvironment) {
  LiveEnvVar live("TMPDIR", "/live/tmp");
  EXPECT_EQ(tessaloom::resolve_temp_dir(env_of({{"TMPDIR", "/snap/tmp"}})), "/snap/tmp");
  // Missing from the snapshot (say, not UTF-8): the live value still counts.
  EXPECT_EQ(tessaloom::resolve_temp_dir(EnvSnapshot{}), "/live/tmp");
  {
    // Nested inside `live`: it puts "/live/tmp" back at the end of the block, and `live` then
    // restores the value from before the test.
    LiveEnvVar unset("TMPDIR", std::nullopt);
    EXPECT_EQ(tessaloom::resolve_temp_dir(EnvSnapshot{}), "/tmp");
  }
}

// The variable is not trimmed, and an empty value counts as set, so the bare name is used only
// when the variable is absent.
TEST(HarnessProgram, VariableAsGivenElseBareName) {
  EXPECT_EQ(tessaloom::resolve_harness_program(EnvSnapshot{}), "bridlewick");
  EXPECT_EQ(tessaloom::resolve_harness_program(
                env_of({{"TESSALOOM_BRIDLEWICK_BIN", " /opt/bw/bin/bridlewick "}})),
            " /opt/bw/bin/bridlewick ");
  EXPECT_EQ(tessaloom::resolve_harness_program(env_of({{"TESSALOOM_BRIDLEWICK_BIN", ""}})), "");
}

using TaskText = paths_test::TempDirTest;

// Giving neither option is a success that holds no task, not an error. Whitespace around a real
// task survives from both sources.
TEST_F(TaskText, FromTheOptionOrTheFileExactlyAsGiven) {
  EXPECT_EQ(tessaloom::read_task_text(std::nullopt, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(tessaloom::read_task_text(std::string("  fix it \n"), std::nullopt).value(),
            "  fix it \n");

  const auto file = dir_ / "task.md";
  std::ofstream(file) << "\n  Write the report.\t\n\n";
  EXPECT_EQ(tessaloom::read_task_text(std::nullopt, file).value(), "\n  Write the report.\t\n\n");
}

TEST_F(TaskText, Failures) {
  const auto file = dir_ / "task.md";
  std::ofstream(file) << "x";
  const auto both = tessaloom::read_task_text(std::string("t"), file);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(tessaloom::fmt_app_error(both.error()),
            "invalid config: --task and --task-file both name the task; give exactly one");

  const auto latin1 = dir_ / "latin1.txt";
  // In UTF-8 the byte E9 opens a three-byte sequence, so ending the file there makes it invalid.
  std::ofstream(latin1) << "caf\xE9";
  const auto not_utf8 = tessaloom::read_task_text(std::nullopt, latin1);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(tessaloom::fmt_app_error(not_utf8.error()), "invalid config: cannot read --task-file " +
                                                            latin1.string() +
                                                            ": stream did not contain valid UTF-8");

  // A blank task would reach members as an empty prompt: refused from the option and the file.
  const std::string task_message =
      "invalid config: --task is the job every member without a `task` of its own runs, and a "
      "blank one is no job — give the job, or leave --task out when every member has its own";
  // The last value is U+2003, an em space, so blank covers Unicode whitespace and not only the
  // ASCII kind.
  for (const std::string blank : {"", " ", " \t\r\n", "\xE2\x80\x83"}) {
    const auto refused = tessaloom::read_task_text(blank, std::nullopt);
    ASSERT_FALSE(refused.has_value()) << base::quote_debug_text(blank);
    EXPECT_EQ(tessaloom::fmt_app_error(refused.error()), task_message);
    const auto blank_file = dir_ / "blank.md";
    // The same file is reused on each pass, so the previous blank has to be cleared first.
    std::ofstream(blank_file, std::ios::trunc) << blank;
    const auto from_file = tessaloom::read_task_text(std::nullopt, blank_file);
    ASSERT_FALSE(from_file.has_value()) << base::quote_debug_text(blank);
    EXPECT_EQ(tessaloom::fmt_app_error(from_file.error()),
              "invalid config: --task-file " + blank_file.string() +
                  " holds no task: it is the job every member without a `task` of its own runs, "
                  "and a blank one is no job");
  }

  // A file that cannot be opened is reported as a config error too, with the system's reason at
  // the end; error 2 is ENOENT.
  const auto missing = tessaloom::read_task_text(std::nullopt, dir_ / "none.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_config());
  EXPECT_EQ(tessaloom::fmt_app_error(missing.error()),
            "invalid config: cannot read --task-file " + (dir_ / "none.md").string() +
                ": No such file or directory (os error 2)");
}

}  // namespace
