/*
 * Checks the interrupt verb from its parsed arguments to its exit status, its one-line JSON
 * envelope and its standard error. Most tests call run_interrupt_verb inside the test process and
 * read back the files it wrote to; one starts the built program to see the status a shell would
 * get. The fixture prepares a run with an open turn for the member critic, and a fake bridlewick
 * plays the driver. Delivered, not delivered and failed end with 0, 3 and 1 and an envelope, while
 * a refused command line comes back as an error with status 2 and no envelope.
 */
#include "app/verbs/interrupt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "app/testing/program_child.hpp"
#include "app/tests/verbs/interrupt_fixture.hpp"
#include "base/fs/file_read.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"

namespace tessaloom {
namespace {

using testing::delivered_frame;
using testing::FakeBridlewickReply;
using testing::refused_frame;

// What one invocation of the verb left behind.
struct VerbRun {
  // Holds the exit status when the verb reached an outcome, or the error when the arguments were
  // refused; the two are checked differently.
  AppResult<std::uint32_t> result;
  std::string out;
  std::string err;
};

class InterruptVerbTest : public testing::InterruptFixture {
 protected:
  void SetUp() override {
    InterruptFixture::SetUp();
    run_dir_ = make_run("demo-1-2");
    // The log starts out present and empty, so a later comparison with empty text proves that the
    // verb appended nothing to it.
    std::ofstream(run_dir_ / "events.jsonl") << "";
    // This recorded address is what lets the tests on critic get as far as the driver.
    open_turn("demo-1-2", "critic", Address{"demo-1-2-critic-skill", std::nullopt, "/tree"});
  }

  // The verb gets its state directory and driver path from this snapshot, so tests can choose a
  // program without changing the process environment.
  EnvSnapshot env(const std::string& program) const {
    EnvSnapshot snapshot;
    snapshot.vars["TESSALOOM_STATE_DIR"] = runs_dir().string();
    snapshot.vars["TESSALOOM_BRIDLEWICK_BIN"] = program;
    return snapshot;
  }

  VerbRun run(const InterruptArgs& args, const std::string& program) {
    const auto out_path = root_ / "stdout";
    const auto err_path = root_ / "stderr";
    // O_TRUNC matters because tests call this in a loop, and each call must not see the last one's
    // output. O_CLOEXEC keeps the descriptors from passing to the driver the verb starts.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The two texts start empty and are filled in below, once the verb has returned and its
    // descriptors are closed.
    VerbRun r{run_interrupt_verb(args, env(program), out, err), "", ""};
    ::close(out);
    ::close(err);
    r.out = base::read_file(out_path).value_or("");
    r.err = base::read_file(err_path).value_or("");
    return r;
  }

  VerbRun run(const InterruptArgs& args) { return run(args, (bin_dir() / "bridlewick").string()); }

  std::string events_log() const { return base::read_file(run_dir_ / "events.jsonl").value(); }

  // The one envelope on standard output, after checking that it is exactly one line.
  static base::Json envelope(const std::string& out) {
    // Emptiness needs its own check: for empty text, find gives npos and size() - 1 wraps round to
    // the same value, so the next line would pass.
    EXPECT_FALSE(out.empty());
    // The first newline must also be the last character. For "a\nb\n" it is at 1 while the last
    // index is 3, so two lines fail.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    auto value = base::parse_json(out);
    EXPECT_TRUE(value);
    return value.value_or(base::Json::object());
  }

  std::filesystem::path run_dir_;
};

// Builds the expected payload. The reason key is absent, not null, when there is nothing to
// explain, as after a delivery.
base::Json payload(bool delivered, std::uint64_t bytes, std::optional<std::string> reason) {
  base::Json p = base::Json::object();
  p["member"] = "critic";
  p["delivered"] = delivered;
  p["input_bytes"] = bytes;
  if (reason) p["reason"] = *reason;
  return p;
}

TEST_F(InterruptVerbTest, DeliveredPrintsItsOwnEnvelopeAndExitsZero) {
  auto bin = fake({delivered_frame(), "", 0});
  auto r = run(InterruptArgs{"demo-1-2", "critic", "try the other file", std::nullopt});
  ASSERT_TRUE(r.result) << fmt_app_error(r.result.error());
  EXPECT_EQ(*r.result, 0u);
  EXPECT_EQ(r.err, "");
  const base::Json e = envelope(r.out);
  EXPECT_EQ(e["v"], 1);
  // The verb runs inside the test process, so the stream name carries the test's own process id.
  EXPECT_EQ(e["stream"], "demo-1-2-interrupt-" + std::to_string(::getpid()));
  EXPECT_EQ(e["seq"], 1);
  EXPECT_EQ(e["source"], "loomweave");
  EXPECT_EQ(e["kind"], "turn-interrupted");
  // A member's turn event: the emitter adds its `session` label after run_id and member.
  EXPECT_EQ(base::to_compact_json(e["labels"]),
            R"({"run_id":"demo-1-2","member":"critic","session":"demo-1-2-interrupt-)" +
                std::to_string(::getpid()) + R"(.critic"})");
  // "try the other file" is 18 bytes long.
  EXPECT_EQ(e["payload"], payload(true, 18, std::nullopt));
  EXPECT_EQ(e["artifacts"], base::Json::array());
  // The envelope belongs to the verb's own stream, not to the run's log.
  EXPECT_EQ(events_log(), "");
}

TEST_F(InterruptVerbTest, NotDeliveredExitsThreeWithTheReasonAndNothingOnStandardError) {
  auto bin = fake({refused_frame("no_active_turn"), "", 0});
  // With neither an input nor an input file the request only stops the turn, and input_bytes is 0.
  auto r = run(InterruptArgs{"demo-1-2", "critic", std::nullopt, std::nullopt});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, 3u);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(envelope(r.out)["payload"],
            payload(false, 0,
                    "the member is between turns: its run is alive but nothing is in flight to "
                    "redirect"));
  EXPECT_EQ(events_log(), "");
}

TEST_F(InterruptVerbTest, FailedExitsOneWithTheEnvelopeThenALineOnStandardError) {
  const std::string missing = (bin_dir() / "absent").string();
  auto r = run(InterruptArgs{"demo-1-2", "critic", std::nullopt, std::nullopt}, missing);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, 1u);
  // One text serves both checks below: the envelope carries it as the reason, and the standard
  // error line ends with it.
  const std::string reason = "cannot run `" + missing +
                             " interrupt`: No such file or directory (os error 2). Is bridlewick "
                             "installed and on PATH?";
  EXPECT_EQ(envelope(r.out)["payload"], payload(false, 0, reason));
  EXPECT_EQ(r.err, "tessaloom: demo-1-2: could not interrupt member critic: " + reason + "\n");
}

TEST_F(InterruptVerbTest, ARefusedCommandLineIsAConfigurationErrorWithoutAnEnvelope) {
  auto bin = fake({"", "error: unexpected argument\n", 2});
  auto r = run(InterruptArgs{"demo-1-2", "critic", "x", std::nullopt});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().exit_status(), 2);
  EXPECT_EQ(fmt_app_error(r.result.error()), "invalid config: --input: error: unexpected argument");
  EXPECT_EQ(r.out, "");
  // The verb prints nothing itself here; the message travels in the result, and the built program
  // writes it out, as the next test shows.
  EXPECT_EQ(r.err, "");
}

// The built program ends with the outcome's exit status: one envelope for 0, 3 and 1, a line on
// standard error for 1 and for the refused command line (2), which writes no envelope.
TEST_F(InterruptVerbTest, TheProgramExitsWithTheOutcomesStatus) {
  struct Case {
    std::optional<FakeBridlewickReply> reply;  // none: the program cannot be started
    std::vector<std::string> input;
    int code;
    bool envelope;
    // An empty value means standard error must be empty, not that anything may stand there.
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {FakeBridlewickReply{delivered_frame(), "", 0}, {}, 0, true, ""},
      {FakeBridlewickReply{refused_frame("not_running"), "", 0}, {}, 3, true, ""},
      {std::nullopt,
       {},
       1,
       true,
       "tessaloom: demo-1-2: could not interrupt member critic: cannot run"},
      {FakeBridlewickReply{"", "bad flag\n", 2},
       {"--input", "x"},
       2,
       false,
       "tessaloom: invalid config: --input: bad flag\n"},
  };
  for (const auto& c : cases) {
    // Declared outside the if so that the fake lives until the program has finished.
    std::optional<testing::FakeBridlewick> bin;
    if (c.reply) bin.emplace(fake(*c.reply));
    std::vector<std::string> args{"interrupt", "demo-1-2", "critic"};
    args.insert(args.end(), c.input.begin(), c.input.end());
    const auto run = testing::run_tessaloom_to_end(
        args, runs_dir(), std::nullopt,
        {{"TESSALOOM_BRIDLEWICK_BIN", (bin_dir() / "bridlewick").string()}});
    EXPECT_EQ(run.code, c.code) << run.err;
    if (c.envelope) {
      EXPECT_EQ(envelope(run.out)["kind"], "turn-interrupted");
    } else {
      EXPECT_EQ(run.out, "");
    }
    if (c.err_start.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    }
    // Removes the fake so that a later case without a reply finds no program at this path. The
    // third case depends on it, since the second leaves a fake behind.
    std::filesystem::remove_all(bin_dir());
  }
  EXPECT_EQ(events_log(), "");
}

TEST_F(InterruptVerbTest, InputFileIsSentUnchangedAndCounted) {
  auto bin = fake({delivered_frame("acp-cancel", true), "", 0});
  const auto file = root_ / "redirect.txt";
  std::ofstream(file, std::ios::binary) << "  hello\n";
  auto r = run(InterruptArgs{"demo-1-2", "critic", std::nullopt, file});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, 0u);
  // The input is the last argument and keeps its two leading spaces and its newline: 2 + 5 + 1
  // makes the 8 bytes counted below.
  EXPECT_EQ(bin.last_args().back(), "  hello\n");
  EXPECT_EQ(envelope(r.out)["payload"]["input_bytes"], 8);
}

TEST_F(InterruptVerbTest, ArgumentsAreCheckedInOrderBeforeTheStoreIsRead) {
  const auto unreadable = root_ / "no-such-file";
  const auto not_utf8 = root_ / "binary";
  std::ofstream(not_utf8, std::ios::binary) << "\xff\xfe";
  const std::string blank =
      "invalid config: --input is blank, so it would redirect the turn at nothing; send no "
      "--input to only stop it";
  struct Case {
    const char* name;
    InterruptArgs args;
    std::string error;
  };
  // Cases with several faults fix the order of the checks. The first has a bad run id, a bad
  // member and a blank input, and only the member is reported. The second names a file that
  // doesn't exist, yet the clash of the two inputs comes first. A blank input is in turn reported
  // before a bad run id.
  const Case cases[] = {
      {"member name first",
       {"NOT A RUN", "../x", " ", std::nullopt},
       "invalid config: member \"../x\": a member name is letters, digits, hyphens, and "
       "underscores — this one would name a path outside the run's own directory"},
      {"both inputs",
       {"NOT A RUN", "critic", "a", unreadable},
       "invalid config: --input and --input-file both name the redirection; give at most one"},
      {"unreadable file",
       {"demo-1-2", "critic", std::nullopt, unreadable},
       "invalid config: cannot read --input-file " + unreadable.string() +
           ": No such file or directory (os error 2)"},
      {"file not UTF-8",
       {"demo-1-2", "critic", std::nullopt, not_utf8},
       "invalid config: cannot read --input-file " + not_utf8.string() +
           ": stream did not contain valid UTF-8"},
      {"blank input before the run id", {"NOT A RUN", "critic", " \n\t\n", std::nullopt}, blank},
      {"empty input", {"demo-1-2", "critic", "", std::nullopt}, blank},
  };
  auto bin = fake({delivered_frame(), "", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(fmt_app_error(r.result.error()), c.error);
    EXPECT_EQ(r.out, "");
  }
  // The member is valid and no input is given, so the check of the run id is reached at last.
  auto bad_run = run(InterruptArgs{"Demo/../x", "critic", std::nullopt, std::nullopt});
  ASSERT_FALSE(bad_run.result);
  EXPECT_TRUE(fmt_app_error(bad_run.result.error()).find("is not a run id") != std::string::npos);
  // The fake stood ready to accept, so this shows that none of the refused calls started the
  // driver.
  EXPECT_FALSE(bin.was_run());
}

TEST_F(InterruptVerbTest, TheEnvelopeIsRedacted) {
  // The value goes into the process environment and not into the snapshot from env(), so redaction
  // has to find it there.
  const std::string secret = "s3cr3t-interrupt-value-0123456789";
  ::setenv("TESSALOOM_INTERRUPT_TEST_TOKEN", secret.c_str(), 1);
  // A second member is used because critic already has an open turn. The recorded text becomes the
  // reason in the envelope, which is how the value could reach the output.
  write_turn_control(member_dir("demo-1-2", "worker"),
                     turn::Unavailable{"the driver said " + secret}, std::nullopt);
  // No fake is installed. Status 3 therefore also shows that the record alone gave the answer,
  // since trying to start the absent program would have ended with 1.
  auto r = run(InterruptArgs{"demo-1-2", "worker", std::nullopt, std::nullopt});
  ::unsetenv("TESSALOOM_INTERRUPT_TEST_TOKEN");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, 3u);
  // The whole output is searched, not just the reason, so the value may not show up in another
  // field either.
  EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  EXPECT_EQ(envelope(r.out)["payload"]["reason"], "the driver said [redacted]");
}

}  // namespace
}  // namespace tessaloom
