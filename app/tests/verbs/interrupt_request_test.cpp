/*
 * Runs request_interrupt against a fake bridlewick whose standard output, standard error and exit
 * status are set per case, and checks the InterruptOutcome it returns. A readable frame settles
 * the outcome by itself: accepted gives Delivered, refused gives NotDelivered. Without one, exit
 * status 2 gives InputRefused and another status gives Failed, as does a program that cannot be
 * started. The fake also records its arguments, standard input and working directory, so the first
 * test can check how it was called.
 */
#include "app/verbs/interrupt_request.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/tests/verbs/interrupt_fixture.hpp"

namespace tessaloom {
namespace {

using testing::delivered_frame;
using testing::FakeBridlewickReply;
using testing::refused_frame;
namespace io = interrupt_outcome;

class RequestInterruptTest : public testing::InterruptFixture {};

TEST_F(RequestInterruptTest, PassesTheAddressAndInputAsArgumentsWithStdinOnTheNullDevice) {
  auto bin = fake({delivered_frame(), "", 0});
  // The spaces in both paths and around the input show that each value arrives as one argument,
  // neither split nor trimmed.
  const Address with_dir{"run-1-critic-skill", std::filesystem::path("/sessions dir"),
                         "/work tree"};
  EXPECT_EQ(request_interrupt(bin.program().string(), with_dir, std::string("  hello\n")),
            InterruptOutcome{io::Delivered{}});
  EXPECT_EQ(bin.last_args(),
            (std::vector<std::string>{"interrupt", "--session", "run-1-critic-skill",
                                      "--session-dir", "/sessions dir", "--cwd", "/work tree",
                                      "--format", "json", "--compact", "--input", "  hello\n"}));
  EXPECT_EQ(bin.last_stdin(), "/dev/null");
  // The child keeps the caller's working directory; the address's tree reaches it only as the
  // --cwd argument.
  EXPECT_EQ(bin.last_cwd(), std::filesystem::current_path().string());

  // Without a session directory or an input, the flag itself is left out instead of being passed
  // with an empty value.
  const Address without_dir{"s", std::nullopt, "/w"};
  EXPECT_EQ(request_interrupt(bin.program().string(), without_dir, std::nullopt),
            InterruptOutcome{io::Delivered{}});
  EXPECT_EQ(bin.last_args(), (std::vector<std::string>{"interrupt", "--session", "s", "--cwd", "/w",
                                                       "--format", "json", "--compact"}));
}

TEST_F(RequestInterruptTest, TurnsEachReplyIntoItsOutcome) {
  // The path is needed before any fake exists, because the expected Failed texts quote it.
  const std::string p = (bin_dir() / "bridlewick").string();
  struct Case {
    const char* name;
    FakeBridlewickReply reply;
    InterruptOutcome expected;
  };
  // The same version 1 frame appears twice to show what the status decides: with status 0 it is
  // Failed and quotes the parse error, with status 2 it is InputRefused with only the standard
  // error. That text is trimmed at both ends, so "  old driver \n" becomes "old driver". A
  // refusal's own error text is dropped in favour of the fixed sentence for its reason.
  const Case cases[] = {
      {"accepted, redirected", {delivered_frame("opencode-http", true), "", 0}, io::Delivered{}},
      {"a readable frame decides whatever the status", {delivered_frame(), "", 1}, io::Delivered{}},
      {"between turns",
       {refused_frame("no_active_turn", "the driver's own words"), "", 0},
       io::NotDelivered{
           "the member is between turns: its run is alive but nothing is in flight to redirect"}},
      {"no socket listening",
       {refused_frame("not_running"), "", 1},
       io::NotDelivered{
           "nothing is listening on the member's control socket: its turn has ended, or its "
           "harness "
           "takes no interrupt while it runs (qwen never does, opencode only with `stream: "
           "false`)"}},
      {"a turn still starting",
       {refused_frame("turn_starting"), "", 0},
       io::NotDelivered{
           "the member's turn is starting: its harness's server is still coming up and no prompt "
           "has gone out, so there is nothing yet to redirect (an interrupt without input stops "
           "the turn)"}},
      {"no control",
       {refused_frame("unsupported"), "", 0},
       io::NotDelivered{"the member's run has no out-of-band turn control to serve the request"}},
      {"old protocol",
       {R"({"v":1,"ok":true,"mechanism":"acp-cancel"})", "  old driver \n", 0},
       io::Failed{"`" + p +
                  " interrupt` answered nothing this build could read (unsupported control "
                  "protocol version 1 (this bridlewick speaks v2)); its standard error said: old "
                  "driver"}},
      {"old protocol, exit 2",
       {R"({"v":1,"ok":true,"mechanism":"acp-cancel"})", "usage\n", 2},
       io::InputRefused{"usage"}},
      {"empty output, exit 2",
       {"", "\n error: unexpected argument '--input'\n\n", 2},
       io::InputRefused{"error: unexpected argument '--input'"}},
      {"frame and more text",
       {delivered_frame() + "\nok\n", "", 0},
       io::Failed{"`" + p +
                  " interrupt` answered nothing this build could read (trailing characters at "
                  "line 2 column 1); its standard error said: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bin = fake(c.reply);
    EXPECT_EQ(request_interrupt(p, Address{"s", std::nullopt, "/w"}, std::nullopt), c.expected);
  }
}

TEST_F(RequestInterruptTest, EmptyOutputWithAnotherStatusFailsWithTheStandardError) {
  // The byte 0xFF can't occur in UTF-8, so it must come out as the replacement character U+FFFD,
  // which is EF BF BD in the expected ending.
  auto bin = fake({"", "socket gone\xff", 1});
  auto outcome =
      request_interrupt(bin.program().string(), Address{"s", std::nullopt, "/w"}, std::nullopt);
  const auto* failed = std::get_if<io::Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix. The parse error between prefix and ending is left unpinned.
  EXPECT_EQ(
      failed->text.rfind(
          "`" + bin.program().string() + " interrupt` answered nothing this build could read (", 0),
      0u);
  EXPECT_TRUE(failed->text.ends_with("); its standard error said: socket gone\xEF\xBF\xBD"))
      << failed->text;
}

TEST_F(RequestInterruptTest, AProgramThatCannotStartFails) {
  const std::string missing = (bin_dir() / "absent-bridlewick").string();
  EXPECT_EQ(request_interrupt(missing, Address{"s", std::nullopt, "/w"}, std::nullopt),
            InterruptOutcome{io::Failed{"cannot run `" + missing +
                                        " interrupt`: No such file or directory (os error 2). Is "
                                        "bridlewick installed and on PATH?"}});

  auto bin = fake({delivered_frame(), "", 0});
  // This replaces the whole mode, leaving no execute bit, so the file exists but starting it fails
  // with error 13 instead of the error 2 of a missing file.
  std::filesystem::permissions(bin.program(), std::filesystem::perms::owner_read);
  EXPECT_EQ(
      request_interrupt(bin.program().string(), Address{"s", std::nullopt, "/w"}, std::nullopt),
      InterruptOutcome{io::Failed{"cannot run `" + bin.program().string() +
                                  " interrupt`: Permission denied (os error 13). Is "
                                  "bridlewick installed and on PATH?"}});
}

}  // namespace
}  // namespace tessaloom
