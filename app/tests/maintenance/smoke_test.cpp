/*
 * Checks the smoke probe at three levels: one turn read by run_smoke_turn, the retry loop in
 * smoke_with_retry, and the whole smoke command. Most tests put a FakeBridlewick, or a small shell
 * script, in a temporary directory to play the program being probed, then compare the full
 * rendered error or output text, so a change of wording fails here. A turn ends as a SmokePass or
 * a SmokeFailed; the retryable flag of a failure is what the retry tests then see as recorded
 * pauses. The command tests also look at the directory left on disk and at the arguments and
 * working directory the fake was given.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <sstream>

#include "app/maintenance/smoke_probe.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/scratch/scratch_owner.hpp"
#include "app/testing/fake_bridlewick.hpp"
#include "app/testing/program_child.hpp"
#include "app/testing/test_files.hpp"
#include "app/verbs/smoke.hpp"
#include "base/fs/file_lock.hpp"

namespace tessaloom {
namespace {

using testing::FakeBridlewick;
using testing::FakeBridlewickReply;
using testing::TempDir;

std::string text_of(const AppError& error) {
  return fmt_app_error(error);
}

// Pauses are recorded, never slept.
struct RecordedPauses {
  std::vector<long> seconds;
  // The returned callback captures this, so the RecordedPauses object must stay in place and
  // outlive every use of it.
  SmokePause pause() {
    return [this](std::chrono::seconds s) { seconds.push_back(static_cast<long>(s.count())); };
  }
};

// A failed run whose usage counters are all zero, the shape that may be retried. One test echoes
// it from a shell script inside single quotes, so it must not contain a single quote.
constexpr std::string_view kNothingSpent =
    R"({"results":[{"harness":"a","status":"failed","usage":{"input_tokens":0,"output_tokens":0,)"
    R"("cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}}],"fallback":{"ran":"a"}})";

TEST(SmokeTurn, ReadsTheRunReport) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string stdout_text;
    int exit_code;
    std::string expected;  // "pass: <ran>", or the error line with %P for the program
    // Compared for failures only; a row that expects a pass leaves the loop before this is looked
    // at.
    bool retryable;
  };
  // The one slot takes the reason as the report spelled it. The text is a runtime string, so each
  // use goes through fmt::runtime.
  const std::string stepped =
      " stepped aside as {}, which is not a classification a chain steps past \u2014 that record "
      "carries work the provider already billed for";
  // The first slot names what ran, the second an optional provider record clause that is empty
  // when the report gives nothing to quote. Exit code 1 is part of the text, so only rows with
  // that exit code can use it.
  const std::string attempted =
      " exited 1 having run {}: the turn was attempted and did not succeed, so this launch path "
      "is not proven{} \u2014 oops";
  // Rows with exit code 0 turn on who ran and why earlier candidates stepped aside; rows with exit
  // code 1 turn on whether anything was spent. Zero counters allow a retry, and so do nulls in the
  // array form, but a cost of 0.5 beside 0 input tokens does not. Usage that cannot be read, or a
  // report with no results, is not retryable either, since neither shows that nothing was spent.
  // An exit_code of 1.5 yields no provider record clause, while -2 is quoted as "exit -2".
  const Case cases[] = {
      {"pass", R"({"fallback":{"ran":"claude-code","fell_through":[]}})", 0, "pass: claude-code",
       false},
      {"empty-output", "", 0,
       "invalid config: %P answered no report (EOF while parsing a value at line 1 column 1): oops",
       false},
      {"empty-ran", R"({"fallback":{"ran":""}})", 0,
       "member 'smoke' failed: no candidate ran the turn, and the chain recorded none", false},
      {"unidentified", R"({"fallback":{"ran":"b","fell_through":[7]}})", 0,
       "member 'smoke' failed: unidentified" + fmt::format(fmt::runtime(stepped), "unidentified"),
       false},
      {"underscore",
       R"({"fallback":{"ran":"b","fell_through":[{"harness":"a","reason":"server_overloaded"}]}})",
       0, "member 'smoke' failed: a" + fmt::format(fmt::runtime(stepped), "server_overloaded"),
       false},
      {"none-ran",
       R"({"fallback":{"fell_through":[{"harness":"a","reason":"quota"},{"harness":{"x":1},"reason":"skipped"}]}})",
       0, R"(member 'smoke' failed: no candidate ran the turn: a [quota], {"x":1} [skipped])",
       false},
      {"classified",
       R"({"results":[{"harness":"a","failure_kind":"rate_limit"}],"fallback":{"ran":"a"}})", 1,
       "member 'smoke' failed: %P" +
           fmt::format(fmt::runtime(attempted), "a", " (provider record: failure rate_limit)"),
       false},
      {"spent-nothing", std::string(kNothingSpent), 1,
       "member 'smoke' failed: %P" +
           fmt::format(fmt::runtime(attempted), "a", " (provider record: status failed)"),
       true},
      {"spent-cost",
       R"({"results":[{"harness":"a","exit_code":-2,"usage":{"input_tokens":0,"cost_usd":0.5}}],"fallback":{"ran":"a"}})",
       1,
       "member 'smoke' failed: %P" +
           fmt::format(fmt::runtime(attempted), "a", " (provider record: exit -2)"),
       false},
      {"usage-array",
       R"({"results":[{"harness":"z","exit_code":1.5,"usage":[0,null,0,0,null]}],"fallback":{"ran":"z"}})",
       1, "member 'smoke' failed: %P" + fmt::format(fmt::runtime(attempted), "z", ""), true},
      {"no-fallback", R"({"results":[{"harness":"z","status":"failed"}]})", 1,
       "member 'smoke' failed: %P" + fmt::format(fmt::runtime(attempted), "no candidate", ""),
       true},
      {"usage-unreadable", R"({"results":[{"usage":"lots"}],"fallback":{"ran":""}})", 1,
       "member 'smoke' failed: %P" + fmt::format(fmt::runtime(attempted), "", ""), false},
      {"no-results", R"({"fallback":{"ran":"a"}})", 1,
       "member 'smoke' failed: %P" + fmt::format(fmt::runtime(attempted), "a", ""), false},
      {"empty-results", R"({"results":[],"fallback":{"ran":"a"}})", 1,
       "member 'smoke' failed: %P" + fmt::format(fmt::runtime(attempted), "a", ""), false},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so the names must be unique. The stderr is padded on
    // purpose: the expected texts end in a bare "oops", which shows that the padding is trimmed.
    FakeBridlewick fake(dir.path() / c.name, {c.stdout_text, "  oops\n", c.exit_code});
    const std::string program = fake.program().string();
    const auto attempt = run_smoke_turn(program, dir.path().string());
    if (const auto* pass = std::get_if<SmokePass>(&attempt)) {
      EXPECT_EQ("pass: " + pass->ran, c.expected) << c.name;
      continue;
    }
    const auto& failed = std::get<SmokeFailed>(attempt);
    std::string expected = c.expected;
    // The program's path is known only once the fake exists, so the table holds %P instead. Only
    // the first occurrence is replaced; no row has more than one.
    if (const auto at = expected.find("%P"); at != std::string::npos) {
      expected.replace(at, 2, program);
    }
    EXPECT_EQ(text_of(failed.error), expected) << c.name;
    EXPECT_EQ(failed.retryable, c.retryable) << c.name;
  }
}

// Known words survive a round trip through the parser. Anything else, including a different case,
// an underscore for a hyphen, or the empty string, becomes Other and keeps its exact text, which
// is how "server_overloaded" reaches the error message in the table above.
TEST(SmokeTurn, FailureKindWords) {
  for (const char* word : {"quota", "auth", "server-overloaded", "skipped"}) {
    const auto kind = parse_smoke_failure_kind(word);
    EXPECT_NE(kind.tag, SmokeFailureKind::Tag::Other) << word;
    EXPECT_EQ(smoke_failure_kind_word(kind), word);
  }
  for (const char* text : {"Quota", "server_overloaded", ""}) {
    const auto kind = parse_smoke_failure_kind(text);
    EXPECT_EQ(kind.tag, SmokeFailureKind::Tag::Other) << text;
    EXPECT_EQ(smoke_failure_kind_word(kind), text);
  }
}

TEST(SmokeRetry, RetriesOnlyWhatMayMeanASaturatedHost) {
  TempDir dir;
  // Appended only once the attempts are used up. Three attempts have two gaps between them, hence
  // the recorded pauses of 2 and 4 seconds and none after the last attempt.
  const std::string suffix =
      " (after 3 attempts, none of which spent anything): rerun `tessaloom smoke` on an idle host "
      "to tell a saturated one from a launch path that does not work";
  {
    // A program that does not exist will not appear by waiting: the error comes back at once,
    // without the suffix and without a pause.
    RecordedPauses pauses;
    const std::string missing = (dir.path() / "missing").string();
    const auto result = smoke_with_retry(missing, dir.path().string(), pauses.pause());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(text_of(result.error()),
              fmt::format("invalid config: cannot run {}: No such file or directory (os error 2)",
                          missing));
    EXPECT_TRUE(pauses.seconds.empty());
  }
  {
    RecordedPauses pauses;
    // A file with no execute bit cannot be started, even by root. Unlike a missing file, this
    // failure is retried until the attempts run out.
    const auto plain = dir.path() / "not-executable";
    testing::write_file(plain, "#!/bin/sh\n");
    ::chmod(plain.c_str(), 0644);
    const auto result = smoke_with_retry(plain.string(), dir.path().string(), pauses.pause());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(text_of(result.error()).ends_with(suffix)) << text_of(result.error());
    EXPECT_EQ(pauses.seconds, (std::vector<long>{2, 4}));
  }
  {
    RecordedPauses pauses;
    FakeBridlewick fake(dir.path() / "idle", {std::string(kNothingSpent), "", 1});
    const auto result =
        smoke_with_retry(fake.program().string(), dir.path().string(), pauses.pause());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(text_of(result.error()).starts_with("member 'smoke' failed: "));
    EXPECT_TRUE(text_of(result.error()).ends_with(suffix));
    EXPECT_EQ(pauses.seconds, (std::vector<long>{2, 4}));
  }
  {
    // Fails once without spending, then passes.
    RecordedPauses pauses;
    // The script counts its runs in a file beside itself: the first run makes n 1, prints the
    // unspent report and exits 1; the second makes n 2 and passes. Braces meant for the output are
    // doubled because the script is a format string; those inside kNothingSpent are not, since it
    // is an argument.
    const auto program = dir.path() / "second-time";
    testing::write_file(
        program,
        fmt::format(
            "#!/bin/sh\n"
            "n=$(cat \"$0.count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$0.count\"\n"
            "if [ $n -lt 2 ]; then echo '{}'; exit 1; fi\n"
            "echo '{{\"fallback\":{{\"ran\":\"codex\"}}}}'\n",
            kNothingSpent));
    ::chmod(program.c_str(), 0755);
    const auto result = smoke_with_retry(program.string(), dir.path().string(), pauses.pause());
    ASSERT_TRUE(result.has_value()) << text_of(result.error());
    EXPECT_EQ(result->ran, "codex");
    // The count includes the failed first attempt, with a single pause between the two.
    EXPECT_EQ(result->attempts, 2u);
    EXPECT_EQ(pauses.seconds, (std::vector<long>{2}));
  }
}

class SmokeCommandTest : public ::testing::Test {
 protected:
  EnvSnapshot env_with(const std::filesystem::path& program) {
    // The entries are a member because the views point into them; the text stays valid after the
    // return, until the next env_with call replaces it. TMPDIR lies under root_, so directories
    // the command claims for itself stay inside the test's own tree.
    entries_ = {"TESSALOOM_BRIDLEWICK_BIN=" + program.string(),
                "TMPDIR=" + (root_.path() / "tmp").string()};
    const std::vector<std::string_view> views(entries_.begin(), entries_.end());
    return snapshot_env_entries(views);
  }

  TempDir root_;
  std::vector<std::string> entries_;
  RecordedPauses pauses_;
};

TEST_F(SmokeCommandTest, GivenDirectoryBecomesAWorkTreeAndThePassIsPrinted) {
  FakeBridlewick fake(
      root_.path() / "bin",
      {R"({"fallback":{"ran":"codex","fell_through":[{"harness":"claude-code","reason":"quota"},{"harness":"gemini","reason":"auth"}]}})",
       "", 0});
  // Neither level exists yet, so the command has to create the parent as well.
  const auto work = root_.path() / "work" / "deep";
  std::ostringstream out;
  const auto code =
      run_smoke_command(env_with(fake.program()), SmokeArgs{work}, out, pauses_.pause());
  ASSERT_TRUE(code.has_value()) << text_of(code.error());
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(out.str(),
            "smoke: fell through claude-code (quota); the chain handed the turn on\n"
            "smoke: fell through gemini (auth); the chain handed the turn on\n"
            "smoke: passed via codex\n");
  EXPECT_EQ(fake.last_args(),
            (std::vector<std::string>{"run", "--cwd", work.string(), "--format", "json",
                                      "--compact", "--prompt", "Reply with the single word: ok"}));
  EXPECT_EQ(fake.last_cwd(), work.string());
  EXPECT_EQ(fake.last_stdin(), "/dev/null");
  EXPECT_TRUE(std::filesystem::is_directory(work / ".git"));
  // A directory the caller named gets no owner lock file, unlike one the command claims for
  // itself.
  EXPECT_FALSE(std::filesystem::exists(work / kOwnerLockName));

  // Already inside a work tree: no second repository below the first.
  const auto inner = work / "inner";
  std::filesystem::create_directories(inner);
  out.str("");
  ASSERT_TRUE(run_smoke_command(env_with(fake.program()), SmokeArgs{inner}, out, pauses_.pause()));
  EXPECT_FALSE(std::filesystem::exists(inner / ".git"));
}

TEST_F(SmokeCommandTest, ClaimedDirectoryIsKeptUnlockedWhateverTheOutcome) {
  FakeBridlewick fake(root_.path() / "bin", {"not json", "bad", 0});
  std::ostringstream out;
  // With no directory given, the command claims one under TMPDIR, named after the process id; it
  // runs inside this process, so that is the test's own pid.
  const auto code = run_smoke_command(env_with(fake.program()), SmokeArgs{}, out, pauses_.pause());
  ASSERT_FALSE(code.has_value());
  EXPECT_TRUE(code.error().is_config());
  EXPECT_EQ(out.str(), "");
  const auto claimed = root_.path() / "tmp" / fmt::format("tessaloom-smoke-{}", ::getpid());
  EXPECT_EQ(fake.last_cwd(), claimed.string());
  EXPECT_TRUE(std::filesystem::is_directory(claimed / ".git"));
  // The directory is kept, but its lock must be free again: a sweep retains any directory whose
  // owner lock is still held.
  EXPECT_TRUE(base::FileLock::try_lock_path(claimed / kOwnerLockName).has_value());
  // An unreadable report with exit code 0 is not retryable, so one attempt settles it.
  EXPECT_TRUE(pauses_.seconds.empty());
}

// A directory text that looks like an option reaches git as a directory all the same.
TEST_F(SmokeCommandTest, DirectoryNamedLikeAnOptionIsNeverAnOption) {
  FakeBridlewick fake(root_.path() / "bin", {R"({"fallback":{"ran":"codex"}})", "", 0});
  const auto previous = std::filesystem::current_path();
  // The relative name "--bare" has to resolve under root_. The old directory is restored before
  // the first ASSERT, because a failing ASSERT returns at once and would leave later tests in a
  // directory that is about to be removed.
  std::filesystem::current_path(root_.path());
  std::ostringstream out;
  const auto code =
      run_smoke_command(env_with(fake.program()), SmokeArgs{"--bare"}, out, pauses_.pause());
  std::filesystem::current_path(previous);
  ASSERT_TRUE(code.has_value()) << text_of(code.error());
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "--bare" / ".git"));
  // Had git read the name as its option, it would have made a bare repository in the current
  // directory, with HEAD directly under root_.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "HEAD"));
}

// The probe's child is started in the directory and resolves `--cwd` again from inside it, so a
// relative `--dir` reaches it named absolutely, once, against the command's own directory.
TEST_F(SmokeCommandTest, RelativeDirectoryReachesTheProbeNamedAbsolutely) {
  FakeBridlewick fake(root_.path() / "bin", {R"({"fallback":{"ran":"codex"}})", "", 0});
  const testing::EnvPairs env = {{"TESSALOOM_BRIDLEWICK_BIN", fake.program().string()}};
  // Runs the real program as a child started in root_. The leading "./" and the trailing slashes
  // must be gone from the path the probe receives.
  const auto run = testing::run_tessaloom_to_end({"smoke", "--dir", "./inner//"},
                                                 root_.path() / "runs", root_.path(), env);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "smoke: passed via codex\n");
  // The current directory a process reads back has its symbolic links resolved, so the expected
  // path starts from the canonical root.
  const auto inner = std::filesystem::canonical(root_.path()) / "inner";
  const auto args = fake.last_args();
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[2], inner.string());
  EXPECT_EQ(fake.last_cwd(), inner.string());
  EXPECT_TRUE(std::filesystem::is_directory(inner / ".git"));

  // A current directory that is gone leaves nothing to resolve against: a plain refusal, and no
  // probe.
  std::filesystem::remove(fake.program().string() + ".args");
  base::ChildSpec orphaned = testing::tessaloom_spec({}, root_.path() / "runs", root_.path(), env);
  // The shell enters a directory, removes it and then execs the program, which therefore starts
  // with no current directory. The program's path is passed as $0, so it must be copied into the
  // arguments before the next statement replaces it with /bin/sh.
  orphaned.args = {"-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" smoke --dir inner",
                   orphaned.program};
  orphaned.program = "/bin/sh";
  const auto refused = base::run_captured(std::move(orphaned));
  ASSERT_TRUE(refused.has_value()) << refused.error().text;
  EXPECT_TRUE(refused->status.exited_with(2));
  EXPECT_EQ(refused->stdout_bytes, "");
  EXPECT_EQ(refused->stderr_bytes,
            "tessaloom: invalid config: cannot resolve inner against the current directory: No "
            "such file or directory (os error 2)\n");
  // The earlier launch's .args file was removed above, so this speaks for the refused command
  // alone.
  EXPECT_FALSE(fake.was_run());
}

}  // namespace
}  // namespace tessaloom
