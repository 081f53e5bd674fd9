/*
 * Pins the exact wording fmt_driver_error gives for a sample of DriverError alternatives, and the
 * path handling of hook_command_path. A table pairs error values with their complete expected
 * messages and one loop renders them all; two further messages are checked only at their start or
 * end. A size check on the variant then ties the suite to the number of alternatives, so a change
 * to that set shows up here. The second test takes both outcomes of hook_command_path, a rewritten
 * path and a refusal that is itself a DriverError.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/domain/errors/driver_error.hpp"

namespace bridlewick {
namespace {

using namespace driver_errors;

// Messages are compared whole, so any rewording, even of punctuation or backticks, has to be made
// here too. Several rows come in pairs that differ in one argument, to pin the branch it selects:
// FallbackConflict's flag switches between "the default run mode `fallback`" and "`--run-mode
// fallback`", and SessionBusy adds "; waited 10 s for it" for 10 but no such clause for 0.
TEST(DriverError, RendersEachVariantsMessage) {
  const struct {
    // Rows name a concrete alternative, which converts to the variant. Errors made by from_errno
    // render as the system text plus "(os error N)", with N in Linux numbering (2, 28, 37), while
    // FsError::own renders its text with no such suffix.
    DriverError error;
    // Non-ASCII characters are expected as UTF-8 bytes: \xE2\x80\xA6 is an ellipsis and
    // \xE2\x80\x94 an em dash. The timeout row uses 2^64 - 1, the largest 64-bit value, which must
    // print unsigned and in full.
    std::string text;
  } cases[] = {
      {NoPreToolGate{"qwen"},
       "harness `qwen` has no pre-tool gate, so no gate verdict can be given for its tool calls"},
      {ReasoningNeedsModel{"opencode"},
       "harness `opencode` delivers reasoning effort through the model id (`--model "
       "'MODEL[effort=\xE2\x80\xA6]'`), so `--reasoning` needs a model \xE2\x80\x94 set --model or "
       "`[harness.opencode] model`"},
      {FallbackConflict{false, "--resume/--fork", "r"},
       "the default run mode `fallback` is incompatible with --resume/--fork over more than one "
       "harness: r"},
      {FallbackConflict{true, "f", "r"},
       "`--run-mode fallback` is incompatible with f over more than one harness: r"},
      {TextFormatConflict{TextConflict{TextConflict::Kind::Compact, {}}},
       "--format text cannot be combined with --compact: --compact is a JSON rendering choice "
       "(drop it, or pass --format json)"},
      {TextFormatConflict{TextConflict{TextConflict::Kind::StreamConfig, "/x/b.toml"}},
       "--format text cannot be combined with `stream = true` in /x/b.toml (the --stream "
       "setting): a streaming run's stdout is its NDJSON event/result protocol (pass "
       "--no-stream, drop --format text, or pass --format json)"},
      {HistoryLabelInvalid{"invalid history label `k`: value must not be empty"},
       "invalid history label: invalid history label `k`: value must not be empty"},
      {HistoryAccess{"/h/x.jsonl", base::FsError::from_errno(2)},
       "could not access history under `/h/x.jsonl`: No such file or directory (os error 2)"},
      {ControlSocketOpen{"/s", base::FsError::own("address in use")},
       "could not open the control socket `/s`: address in use"},
      {JsonOutput{JsonWriteError{"bad", 3, 4}},
       "failed to write JSON output: bad at line 3 column 4"},
      {VariantEnvFileLine{7, "/e"},
       "invalid line 7 in variant environment file `/e`; expected KEY=VALUE"},
      {OptionLikeValue{"qwen", "model", "--yolo"},
       "the model `--yolo` for harness `qwen` begins with \"-\": the harness would read it as an "
       "option of its own, not as a model"},
      {MockGateNotBuilt{"`--spy-file`"},
       "`--spy-file` works through the mock gate (`bridlewick mock`), which the tool's hooks "
       "would call on each tool call, and that gate is not part of this build; nothing was run. "
       "Run without it"},
      {WorkingDirUnusable{"/w", "cannot be reached: Permission denied (os error 13)"},
       "--cwd `/w` cannot be reached: Permission denied (os error 13), so no harness can run in "
       "it; nothing was run"},
      {TimeoutTooLarge{18446744073709551615ULL},
       "timeout 18446744073709551615s is too large to represent as a deadline on this platform"},
      {SessionProjectUnresolved{"beta", "../w", base::FsError::from_errno(2)},
       "session `beta` belongs to the project it runs in, and its working directory `../w` cannot "
       "be resolved: No such file or directory (os error 2)"},
      {SessionBusy{"beta", "another turn", "/s/p@d/beta.lock", 0},
       "session `beta` is in use: another turn holds it (lock `/s/p@d/beta.lock`). A named session "
       "takes one turn at a time: let that turn end, give --session-wait SECONDS to wait for it, "
       "or use a different --session name"},
      {SessionBusy{"beta", "the turn of process 7, running since 2026-05-02T10:11:12Z",
                   "/s/p@d/beta.lock", 10},
       "session `beta` is in use: the turn of process 7, running since 2026-05-02T10:11:12Z "
       "holds it (lock `/s/p@d/beta.lock`); waited 10 s for it. A named session takes one turn at "
       "a time: let that turn end, give --session-wait SECONDS to wait for it, or use a different "
       "--session name"},
      {SessionWaitStopped{"beta"},
       "session `beta`: the run was stopped while its turn waited for the session; no turn was "
       "taken"},
      {SessionStoreUnwritable{"beta", "lock", "/s/p@d/beta.lock", base::FsError::from_errno(37)},
       "session `beta` cannot be kept: cannot lock `/s/p@d/beta.lock`: No locks available (os "
       "error 37) (give --session-dir a folder you can write)"},
      {SessionNotKept{"beta", "/s/p@d/beta.json", base::FsError::from_errno(28)},
       "the turn ran, but session `beta` could not be kept: cannot write `/s/p@d/beta.json`: No "
       "space left on device (os error 28); its next turn would not continue this conversation"},
      {SessionRecordUnusable{"beta", "/s/p@d/beta.json", "cannot be read: Is a directory"},
       "session `beta` cannot be continued: its record `/s/p@d/beta.json` cannot be read: Is a "
       "directory, so the conversation it keeps cannot be told; nothing was run. To start the "
       "session over, remove that file (its conversation is then left behind) or choose another "
       "--session name"},
      {SessionDigestFailed{"тест", "the SHA-256 digest failed: libcrypto is out of memory"},
       "session `тест` cannot be taken: its files are named by SHA-256 digests, and the SHA-256 "
       "digest failed: libcrypto is out of memory; nothing was run"},
      {SessionOpenedHeadless{"s1", "opencode"},
       "session `s1` cannot be continued on harness `opencode` under --control: it was opened by "
       "the tool's headless run, and a --control turn of `opencode` runs on the tool's own "
       "server, which keeps its conversations apart from the headless run's, so the turn would "
       "open a NEW conversation rather than continue this one. Drop --control to continue it "
       "where it was opened, or keep --control and pass a fresh --session name to open a new "
       "conversation deliberately"},
      {SessionOpenedOnServer{"s1", "crush",
                             "and bridlewick continues no `crush` conversation on "
                             "that server"},
       "session `s1` was opened on `crush`'s own server, which keeps its conversations apart "
       "from the tool's headless run, so it goes on only there, and bridlewick continues no "
       "`crush` conversation on that server; nothing was run. Pass another --session name to "
       "open a new conversation"},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(fmt_driver_error(c.error), c.text);

  // The reported size is one more than the string's length, 120 + 1 = 121, because a socket
  // address also has to hold the terminating NUL within its 108 bytes.
  const std::string socket(120, 's');
  const std::string long_socket = fmt_driver_error(ControlSocketPathTooLong{socket});
  // Only the start is pinned; the wording after the limit may change without failing here, and is
  // printed when the start does not match.
  EXPECT_TRUE(long_socket.starts_with("the control socket address `" + socket +
                                      "` is 121 bytes, past this platform's 108-byte"))
      << long_socket;
  EXPECT_TRUE(fmt_driver_error(SessionNeedsSingleHarness{2, "a, b"}).ends_with("harness)."));
  // Adding or removing an alternative fails this line until the number is updated. The table above
  // holds far fewer rows than 94, so a new alternative's message gets no coverage unless a row is
  // added with it.
  EXPECT_EQ(std::variant_size_v<DriverError>, 94u);
}

TEST(DriverError, PreparesHookCommandPaths) {
  // Backslashes become forward slashes; the rest of the path, drive letter included, stays as
  // given.
  EXPECT_EQ(*hook_command_path("C:\\tools\\gate"), "C:/tools/gate");
  // An ordinary space, a no-break space (U+00A0, bytes C2 A0) and a tab are all refused, so the
  // check is not limited to ASCII blanks. The second literal is split because a hex escape takes
  // as many hex digits as follow, and would otherwise swallow the "b".
  for (const char* bad : {"/a b/gate",
                          "/a\xC2\xA0"
                          "b/gate",
                          "/a\tb"}) {
    auto refused = hook_command_path(bad);
    // ASSERT, since error() below may be read only when the result holds no path.
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(std::holds_alternative<HookCommandWhitespace>(refused.error()));
  }
}

}  // namespace
}  // namespace bridlewick
