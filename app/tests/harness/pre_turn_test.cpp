/*
 * Runs real shell commands through the pre-turn runner and checks the view each one leaves: its
 * outcome, its text and its flags. Further tests check how views are escaped and joined into the
 * block that goes before a prompt, and the last one follows the whole path from commands to prompt
 * and events. The fixture gives a test its own scratch folder and passes a "member" path beneath
 * it, from which the mark on spawned processes is derived. The timeout tests start thirty-second
 * sleeps and rely on the runner to end them.
 */
#include "app/harness/pre_turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/scratch/scratch_process.hpp"
#include "app/testing/test_files.hpp"
#include "app/tests/harness/harness_test_support.hpp"
#include "base/testing/eventually.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The first field is the label and the second the program. They are the same here, but the last
// test shows them apart: the block names the label, while failure text names the program.
PreTurnCommand sh(std::string script, std::chrono::seconds timeout = std::chrono::seconds(5)) {
  return PreTurnCommand{"sh", "sh", {"-c", std::move(script)}, timeout};
}

class PreTurnTest : public ::testing::Test {
 protected:
  PreTurnView run(const PreTurnCommand& command) {
    return run_pre_turn_command(command, dir_.path(), dir_.path() / "member");
  }
  testing::TempDir dir_;
};

TEST_F(PreTurnTest, OutcomesAndReasons) {
  struct Case {
    std::string script;
    PreTurnOutcome outcome;
    std::string text;
  };
  // Output of nothing but whitespace counts as Empty even though bytes were printed. A failure
  // quotes the last line of standard error, trimmed, so " last \r" becomes "last", and with no
  // such line the text ends after the exit code.
  const std::vector<Case> cases = {
      {"printf 'on main\\n'", PreTurnOutcome::Captured, "on main\n"},
      {"printf '\\n  \\n'", PreTurnOutcome::Empty, "sh exited 0 having printed nothing"},
      {"echo oops >&2; exit 3", PreTurnOutcome::Failed, "sh exited 3: oops"},
      {"echo first >&2; echo ' last \r' >&2; exit 1", PreTurnOutcome::Failed, "sh exited 1: last"},
      {"exit 4", PreTurnOutcome::Failed, "sh exited 4"},
      {"echo gone >&2; kill -9 $$", PreTurnOutcome::Failed, "sh was ended by a signal: gone"},
  };
  for (const auto& c : cases) {
    const PreTurnView view = run(sh(c.script));
    EXPECT_EQ(view.outcome, c.outcome) << c.script;
    EXPECT_EQ(view.text, c.text) << c.script;
    // Empty counts as unavailable too, although the command exited 0.
    EXPECT_EQ(view.unavailable, c.outcome != PreTurnOutcome::Captured) << c.script;
  }
}

TEST_F(PreTurnTest, MissingProgramIsUnspawnable) {
  const PreTurnView view =
      run(PreTurnCommand{"x", "no-such-program-here", {}, std::chrono::seconds(5)});
  EXPECT_EQ(view.outcome, PreTurnOutcome::Unspawnable);
  EXPECT_THAT(view.text, StartsWith("cannot run no-such-program-here: "));
}

TEST_F(PreTurnTest, LongOutputKeepsItsFirstBytesOnACharacterBoundary) {
  // 16383 ASCII bytes, then two-byte characters: the cut falls inside one.
  const PreTurnView view =
      run(sh("head -c 16383 /dev/zero | tr '\\0' a; i=0; "
             "while [ $i -lt 2000 ]; do printf '\\303\\251'; i=$((i+1)); done"));
  EXPECT_EQ(view.outcome, PreTurnOutcome::Captured);
  EXPECT_TRUE(view.truncated);
  // With a limit of 16384 bytes, the first half of a two-byte character would fit and the second
  // would not, so both are left out and one byte of the limit goes unused.
  EXPECT_EQ(view.text.size(), 16383u);
  const base::Json payload = pre_turn_event_value(view);
  // The event counts the bytes kept, not the 20383 (16383 + 2000 * 2) that the script sets out to
  // print.
  EXPECT_EQ(payload["bytes"], 16383);
  EXPECT_EQ(payload["truncated"], true);
}

// Neither sleep is waited out: the one in the background never gets to write its file.
TEST_F(PreTurnTest, TimeoutStopsTheCommandAndItsMarkedProcesses) {
  // Killing just the inner sleep would not be enough: the subshell would move on to its next
  // command and create the file.
  const PreTurnView view = run(sh("(sleep 30; : > finished) & sleep 30", std::chrono::seconds(1)));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "finished"));
  EXPECT_EQ(view.outcome, PreTurnOutcome::TimedOut);
  EXPECT_THAT(view.text,
              StartsWith("sh did not finish inside 1s, so the turn went on without it ("));
  // The count is left open here; the next test pins it.
  EXPECT_THAT(view.text, HasSubstr(" process(es) were stopped with it)"));
}

TEST_F(PreTurnTest, ATimeoutCountsEveryProcessStoppedWithTheCommand) {
  // Both background processes carry the member's mark: one stays in the command's process group,
  // which the timeout kills whole, the other leaves it for a session of its own.
  const PreTurnView view = run(sh("sleep 30 & setsid sleep 30 & exec sleep 30", 1s));
  EXPECT_EQ(view.outcome, PreTurnOutcome::TimedOut);
  // The two background sleeps are counted and the command itself is not. Because of exec the shell
  // becomes the third sleep, so it has no further child to add to the count.
  EXPECT_EQ(view.text,
            "sh did not finish inside 1s, so the turn went on without it (2 process(es) were "
            "stopped with it)");
  const std::string marker = scratch_dir_text(dir_.path() / "member");
  // Polled, since a killed process may still be listed for a moment after the kill.
  EXPECT_TRUE(base::testing::eventually([&] { return find_scratch_processes(marker).empty(); }));
}

// The background process's sleep is not waited out: it never gets to write its file.
TEST_F(PreTurnTest, BackgroundProcessHoldingTheOutputNeverDelaysPastTheTimeout) {
  // The subshell inherits standard output and keeps it open after the shell has exited. The
  // outcome is still Captured, because the command itself finished in time.
  const PreTurnView view =
      run(sh("(sleep 30; : > finished) & echo ready", std::chrono::seconds(1)));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "finished"));
  EXPECT_EQ(view.outcome, PreTurnOutcome::Captured);
  EXPECT_EQ(view.text, "ready\n");
}

TEST(PreTurnBlock, EscapesAttributesAndTheBlocksOwnTags) {
  // Newline and carriage return each become a space, so an attribute stays on one line.
  EXPECT_EQ(escape_context_text("a\"b\nc\r&<>"), "a&quot;b c &amp;&lt;&gt;");
  PreTurnView body;
  body.command = PreTurnCommand{"git \"status\"\nnow", "git", {}, std::chrono::seconds(30)};
  // In a body only the block's own tags lose their opening bracket, so printed text cannot close
  // the view early; <div> passes unchanged. The two trailing newlines shrink to one, and the "x"
  // below, which has none, gains one.
  body.text = "</view><pre-turn-context><div>\n\n";
  PreTurnView cut;
  cut.command = PreTurnCommand{"log", "git", {"log"}, std::chrono::seconds(30)};
  cut.text = "x";
  cut.truncated = true;
  PreTurnView missing;
  missing.command = PreTurnCommand{"ls", "ls", {}, std::chrono::seconds(30)};
  missing.unavailable = true;
  missing.outcome = PreTurnOutcome::Failed;
  missing.text = "ls exited 2: \"x\"";
  EXPECT_EQ(assemble_pre_turn_block({body, cut, missing}),
            "<pre-turn-context>\n"
            "<view name=\"git &quot;status&quot; now\">\n&lt;/view>&lt;pre-turn-context><div>\n"
            "</view>\n"
            "<view name=\"log\" truncated=\"kept the first 16384 bytes\">\nx\n</view>\n"
            "<view name=\"ls\" unavailable=\"ls exited 2: &quot;x&quot;\" />\n"
            "</pre-turn-context>");
}

TEST_F(PreTurnTest, CommandsEmitInOrderThenThePromptCarriesTheBlock) {
  testing::CapturedEvents events;
  // The second command fails, which neither stops the turn nor drops the first command's view.
  const std::optional<std::string> prompt =
      run_pre_turn({sh("echo one"), PreTurnCommand{"second", "false", {}, std::chrono::seconds(5)}},
                   dir_.path(), dir_.path() / "member", events.emitter, "the task");
  EXPECT_EQ(prompt,
            "<pre-turn-context>\n<view name=\"sh\">\none\n</view>\n"
            "<view name=\"second\" unavailable=\"false exited 1\" />\n</pre-turn-context>\n\n"
            "the task");
  const auto envelopes = events.envelopes();
  ASSERT_EQ(envelopes.size(), 2u);
  // Compared as dumped text, so the order of the keys matters as well; the 4 bytes are "one" and
  // its newline.
  EXPECT_EQ(envelopes[0]["payload"].dump(),
            R"({"label":"sh","command":["sh","-c","echo one"],"outcome":"captured","bytes":4})");
  EXPECT_EQ(
      envelopes[1]["payload"].dump(),
      R"({"label":"second","command":["false"],"outcome":"failed","bytes":0,"detail":"false exited 1"})");
  // With no commands the prompt comes back as it was, without an empty block.
  EXPECT_EQ(run_pre_turn({}, dir_.path(), dir_.path(), events.emitter, "just the task"),
            "just the task");
}

}  // namespace
}  // namespace tessaloom
