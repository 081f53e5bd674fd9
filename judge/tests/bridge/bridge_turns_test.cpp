// Turns of a `bridlewick` provider against a stand-in executable: plain and streamed runs, their
// failure texts, the worker's three attempts, judge-side fallbacks and the answer loops.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/testing/eventually.hpp"
#include "judge/bridge/agent_turn.hpp"
#include "judge/bridge/answer_loops.hpp"
#include "judge/bridge/judge_turn.hpp"
#include "judge/bridge/run_stream.hpp"
#include "judge/bridge/turn_run.hpp"
#include "judge/provider/provider_tree.hpp"
#include "judge/testing/stand_in_bridlewick.hpp"
#include "judge/testing/unreadable_output_hook.hpp"

namespace vantorel {
namespace {

using base::Json;
using testing::report_json;
using testing::sample_report;
using Kind = ProviderFailureKind;

class BridgeTurns : public ::testing::Test {
 protected:
  // The body runs once the members exist, so the callback may write to `warnings_` although that
  // is declared last. It holds `this`, which ties the provider's use to the fixture's lifetime.
  BridgeTurns() {
    provider_.executable = bin_.executable();
    provider_.state.warn = [this](const std::string& line) { warnings_.push_back(line); };
  }

  // Gives one stream line without its newline, which callers add: ("tool_call", 0) becomes
  // {"type":"event","event":{"kind":"tool_call","index":0}}. The kind is pasted in unescaped, so
  // it must hold no quote or backslash.
  static std::string envelope_event(const std::string& kind, int index) {
    return R"({"type":"event","event":{"kind":")" + kind + R"(","index":)" + std::to_string(index) +
           "}}";
  }
  // The report goes in as a JSON object and not as a quoted string. This is the terminal line of a
  // stream: a line with content after it breaks the protocol.
  static std::string envelope_result(const bridlewick::RunReport& report) {
    return R"({"type":"result","report":)" + report_json(report) + "}";
  }
  // Gone, or a zombie that nobody but the container's first process will reap.
  static bool gone(pid_t pid) {
    // Signal 0 delivers nothing and merely asks whether the pid exists; ESRCH says it does not. An
    // unreaped zombie still answers, which is why its state is read next.
    if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
    const std::string stat =
        base::testing::read_file_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or `)`, so the search
    // starts from the end. In `12 (sh) Z 1`, the last `)` is at 6 and the state letter at 8, which
    // is `close + 2`.
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
  }

  // No process of the group is left but zombies nobody reaps; the group's last members may take
  // a moment to die of the signal that was sent to them.
  static bool group_gone(pid_t group) {
    return base::testing::eventually([group] { return !group_has_live_member(group); });
  }
  static bool group_has_live_member(pid_t group) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      // /proc also lists entries that are not processes, and a process may exit during the scan.
      // Neither yields a line here, and both are passed over.
      std::ifstream file(entry.path() / "stat");
      std::string stat;
      if (!std::getline(file, stat)) continue;
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long parent = 0;
      long pgrp = 0;
      // The fields after the name are state, parent and process group: ` S 41 40` reads as S, 41,
      // 40. The parent is read just to step over it. A zombie does not count as live, since it may
      // stay unreaped for good.
      std::istringstream fields(stat.substr(close + 1));
      if ((fields >> state >> parent >> pgrp) && pgrp == group && state != 'Z') return true;
    }
    return false;
  }

  testing::StandInBridlewick bin_;
  BridlewickProvider provider_;
  std::vector<std::string> warnings_;
};

// A plain turn goes by the report first: exit status 1 and words on standard error change nothing
// once the report reads and its result did not fail. A streamed turn is stricter, and fails on a
// non-zero exit even after a good result.
TEST_F(BridgeTurns, APlainTurnReadsTheReportWhateverTheExitStatus) {
  // The arguments are the invocation, its standard output, its exit status and its standard error.
  // The trailing newlines check that blank space after the report is accepted.
  bin_.set_output(1, report_json(sample_report({"codex"}, "hi")) + "\n\n\n", 1, "noise");
  auto turn =
      run_bridlewick_turn(provider_, "judge", std::nullopt, TurnSettings{.prompt = "the prompt"});
  ASSERT_TRUE(turn) << fmt_provider_error(turn.error());
  EXPECT_EQ(turn->picked_result()->text, "hi");
  EXPECT_EQ(bin_.input(1), "the prompt");
  ASSERT_EQ(provider_.state.run_records.size(), 1u);
  EXPECT_TRUE(provider_.state.run_records[0].judge_side);
  EXPECT_EQ(provider_.state.run_records[0].ran, "codex");
  ASSERT_EQ(provider_.spawn.spawned.size(), 1u);
  // Asked without polling: the turn must have finished with its child by the time it returns.
  EXPECT_TRUE(gone(static_cast<pid_t>(provider_.spawn.spawned[0].pid)));
}

// When the output is no readable report, the exit status decides who is blamed. A non-zero exit
// gives a Protocol failure with the status and standard error; exit 0 gives an unreadable answer
// that quotes the output. A report that reads but holds a failed result gives that result's own
// failure.
TEST_F(BridgeTurns, PlainTurnFailures) {
  bridlewick::RunReport failed = sample_report({"codex"});
  failed.results[0].status = bridlewick::TurnStatus::Timeout;
  struct Case {
    const char* what;
    std::string stdout_text;
    int code;
    ProviderError error;
  };
  // The `not JSON` row takes the parser's words from `parse_json` on the same input, so the row
  // pins the text around them and not the parser's wording.
  const Case cases[] = {
      {"nothing, exit 2", "", 2,
       ProviderError::provider("judge", "bridlewick exited with exit status: 2: it broke",
                               Kind::Protocol)},
      {"not JSON, exit 0", "{\"a\":", 0,
       ProviderError::unreadable_answer("judge", "bridlewick report was not valid JSON: " +
                                                     base::parse_json("{\"a\":").error().render() +
                                                     "; got: {\"a\":")},
      {"unreadable, exit 1", "[]", 1,
       ProviderError::provider("judge", "bridlewick exited with exit status: 1: it broke",
                               Kind::Protocol)},
      {"unreadable, exit 0", "null", 0,
       ProviderError::unreadable_answer("judge",
                                        "bridlewick report had an unreadable shape: invalid type: "
                                        "null, expected struct RunReport; got: null")},
      {"a failed result", report_json(failed), 0,
       ProviderError::provider(
           "judge", "harness `codex` did not run the turn: bridlewick reported status `timeout`",
           Kind::Timeout)},
  };
  int n = 0;
  for (const Case& c : cases) {
    bin_.set_output(++n, c.stdout_text, c.code, "  it broke\n");
    auto turn = run_bridlewick_turn(provider_, "judge", std::nullopt, TurnSettings{});
    ASSERT_FALSE(turn) << c.what;
    EXPECT_EQ(turn.error(), c.error) << c.what;
  }
  // Only the report that read was recorded.
  EXPECT_EQ(provider_.state.run_records.size(), 1u);
  // Default settings carry no prompt, and the child then reads empty input.
  EXPECT_EQ(bin_.input(1), "");
}

// The spawn itself fails here, so there is no exit status or standard error to quote, and the list
// of spawned children stays empty.
TEST_F(BridgeTurns, AMissingExecutableLeavesNoRecord) {
  provider_.executable = (bin_.dir() / "absent").string();
  auto turn = run_bridlewick_turn(provider_, "respond", std::nullopt, TurnSettings{});
  ASSERT_FALSE(turn);
  const auto& error = std::get<ProviderError::Provider>(turn.error().value);
  EXPECT_EQ(error.kind, Kind::Spawn);
  // The system's own reason stands between the two checked ends and is left unpinned, because its
  // wording may differ by platform.
  EXPECT_TRUE(error.message.starts_with("could not run `" + *provider_.executable + "`: "));
  EXPECT_TRUE(error.message.ends_with(". Is bridlewick installed and on PATH?"));
  EXPECT_TRUE(provider_.spawn.spawned.empty());
}

TEST_F(BridgeTurns, AReportPastTheBoundFailsTheTurn) {
  // The output is seventy million spaces. Blank text alone would fail as a missing report, so
  // expecting the limit's text proves that the size ended the turn and not the content.
  bin_.set_turn(1, "head -c 70000000 /dev/zero | tr '\\0' ' '\nexit 0\n");
  auto turn = run_bridlewick_turn(provider_, "judge", std::nullopt, TurnSettings{});
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error(), ProviderError::unreadable_answer("judge", report_limit_text()));
}

TEST_F(BridgeTurns, AStreamedTurnHandsOnEveryEventAndRepliesFromTheReport) {
  bridlewick::RunReport report = sample_report({"codex"}, "streamed");
  // Index 9 belongs to neither streamed event (0 and 1), so the reply's index tells which source
  // its events came from.
  report.results[0].events =
      std::vector<bridlewick::ActionEvent>{{.kind = "tool_call", .index = 9}};
  // Blank lines between the envelopes and after the result check that the reader skips them
  // instead of parsing them as broken envelopes.
  bin_.set_output(1, envelope_event("tool_call", 0) + "\n\n" + envelope_event("message", 1) + "\n" +
                         envelope_result(report) + "\n\n\n");
  provider_.stream = true;
  std::vector<std::string> seen;
  auto reply = run_bridlewick_stream_turn(provider_, TurnSettings{.prompt = "go", .stream = true},
                                          [&](const bridlewick::ActionEvent& e) {
                                            seen.push_back(e.kind);
                                            // False lets the stream go on; true, as in the
                                            // stopping test below, ends the turn.
                                            return false;
                                          });
  ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
  EXPECT_EQ(seen, (std::vector<std::string>{"tool_call", "message"}));
  EXPECT_EQ(reply->message, "streamed");
  ASSERT_EQ(reply->events.size(), 1u);
  EXPECT_EQ(reply->events[0].index, 9u);  // the report's events, not the stream's
  EXPECT_EQ(bin_.input(1), "go");
  EXPECT_EQ(provider_.state.run_records.size(), 1u);
}

TEST_F(BridgeTurns, BrokenStreamsFailWithStandardErrorAppended) {
  const std::string result = envelope_result(sample_report({"codex"}));
  struct Case {
    std::string stdout_text;
    int code;
    std::string message;
  };
  // In the second row the result was already read, yet the line after it fails the turn. In the
  // last row the stream is complete and the exit status 3 alone fails it, with standard error in
  // the status message instead of the `bridlewick stderr` ending.
  const Case cases[] = {
      {"\n  \n", 0,
       "the streamed provider ended without a terminal `{\"type\":\"result\",\"report\":{…}}` "
       "line; bridlewick stderr: why"},
      {result + "\n" + envelope_event("tool_call", 0) + "\n", 0,
       "streamed provider wrote a line after its terminal `result` line; got: " +
           envelope_event("tool_call", 0) + "; bridlewick stderr: why"},
      {R"({"type":1})", 0,
       R"(streamed provider line broke the bridlewick stream protocol: run stream envelope is missing string field `type`; got: {"type":1}; bridlewick stderr: why)"},
      {R"({"type":"progress"})", 0,
       R"(streamed provider line broke the bridlewick stream protocol: unknown run stream envelope type `progress`; got: {"type":"progress"}; bridlewick stderr: why)"},
      {R"({"type":"event","event":{"kind":"tool_call","index":-1}})", 0,
       R"(streamed provider line broke the bridlewick stream protocol: invalid value: integer `-1`, expected usize; got: {"type":"event","event":{"kind":"tool_call","index":-1}}; bridlewick stderr: why)"},
      {"[1]", 0, "streamed provider line was not a JSON object; got: [1]; bridlewick stderr: why"},
      {result, 3, "bridlewick exited with exit status: 3: why"},
  };
  int n = 0;
  for (const Case& c : cases) {
    bin_.set_output(++n, c.stdout_text, c.code, "why\n");
    // No callback is given, yet event lines are still parsed: the row with index -1 fails all the
    // same.
    auto reply = run_bridlewick_stream_turn(provider_, TurnSettings{.stream = true}, {});
    ASSERT_FALSE(reply) << c.stdout_text;
    // A stream that could not be read is an unreadable answer; a child that exited non-zero has
    // failed whatever it printed.
    EXPECT_EQ(reply.error(), c.code == 0
                                 ? ProviderError::unreadable_answer("respond", c.message)
                                 : ProviderError::provider("respond", c.message, Kind::Protocol))
        << c.stdout_text;
  }
}

// A stream line past the bound fails the turn once the bound is passed, however long the child
// would go on; the events before it were handed on.
TEST_F(BridgeTurns, AStreamLinePastTheBoundFailsTheTurn) {
  // After one event the script writes 1 MiB blocks of spaces without a newline. 64 blocks make
  // 67,108,864 bytes, exactly 64 MiB, so the bound is passed in the 65th. The loop has no end of
  // its own, so a reader that waited for the newline would not return.
  bin_.set_turn(
      1,
      "echo '" + envelope_event("tool_call", 0) +
          "'\necho 'flooding' >&2\nwhile :; do head -c 1048576 /dev/zero | tr '\\0' ' '; done\n");
  int calls = 0;
  auto reply = run_bridlewick_stream_turn(provider_, TurnSettings{.stream = true},
                                          [&](const bridlewick::ActionEvent&) {
                                            ++calls;
                                            return false;
                                          });
  ASSERT_FALSE(reply);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reply.error(),
            ProviderError::unreadable_answer("respond",
                                             "streamed provider wrote a line longer than 64 MiB; "
                                             "bridlewick stderr: flooding"));
  // The turn returns after the endless child is gone, so a failed read must stop the child as well
  // as report the error.
  EXPECT_TRUE(gone(static_cast<pid_t>(provider_.spawn.spawned[0].pid)));
}

TEST_F(BridgeTurns, StoppingAStreamLeavesNoProcessOfTheTurn) {
  // The stand-in forks a grandchild that ignores SIGTERM, reports its pid, then keeps running.
  bin_.set_turn(1,
                "sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' &\n"
                "echo $! > \"$dir/grandchild\"\n"
                "echo '" +
                    envelope_event("tool_call", 0) +
                    "'\n"
                    "while :; do sleep 0.05; done\n");
  // Returning true is a stop the caller asked for, not a failure. The reply comes back with an
  // empty message and the one event handed on, and no run is recorded, since no report arrived.
  int calls = 0;
  auto reply = run_bridlewick_stream_turn(provider_, TurnSettings{.stream = true},
                                          [&](const bridlewick::ActionEvent&) {
                                            ++calls;
                                            return true;
                                          });
  ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reply->message, "");
  ASSERT_EQ(reply->events.size(), 1u);
  EXPECT_TRUE(provider_.state.run_records.empty());
  // The script writes this file before it prints the event, so the pid is there by the time the
  // callback could stop the turn.
  const pid_t grandchild = std::stoi(base::testing::read_file_text(bin_.dir() / "grandchild"));
  // The grandchild is not this process's child and ignores SIGTERM, so its end is polled for. The
  // direct child is checked at once.
  EXPECT_TRUE(base::testing::eventually([&] { return gone(grandchild); }));
  EXPECT_TRUE(gone(static_cast<pid_t>(provider_.spawn.spawned[0].pid)));
}

// A stream whose output ends without its result while the child runs on (ignoring SIGTERM, with
// a grandchild) fails at once and the child is stopped: nothing of its group is left running.
TEST_F(BridgeTurns, AStreamThatEndsWithoutItsResultStopsTheChildThatRunsOn) {
  // `exec >&-` closes the shell's standard output before the job starts, so the job does not hold
  // the pipe and the reader meets its end at once. The trap also comes before `sleep`, which
  // inherits the ignored SIGTERM; ending the group therefore takes more than that signal.
  bin_.set_turn(1, "echo why >&2\nexec >&-\ntrap '' TERM\nsleep 120 &\nwait\n");
  const auto started = std::chrono::steady_clock::now();
  auto reply = run_bridlewick_stream_turn(provider_, TurnSettings{.stream = true}, {});
  // Sixty seconds is half the job's 120, so a turn that sat through the `sleep` would fail here,
  // while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            ProviderError::unreadable_answer("respond",
                                             "the streamed provider ended without a terminal "
                                             "`{\"type\":\"result\",\"report\":{…}}` line; "
                                             "bridlewick stderr: why"));
  ASSERT_EQ(provider_.spawn.spawned.size(), 1u);
  // The child's pid serves as the group's id, which holds because the child leads a group of its
  // own. Looking at the group also catches the `sleep`, whose pid the script does not report.
  EXPECT_TRUE(group_gone(static_cast<pid_t>(provider_.spawn.spawned[0].pid)));
}

// A child that printed its result and exited while a job it left in the background still holds
// its output ends the turn after the linger, with the result read, and the job dies with the
// child's group.
TEST_F(BridgeTurns, AStreamedTurnEndsSoonAfterTheChildExitsWhateverItLeftHoldingItsOutput) {
  // The job inherits standard output, so the pipe stays open after the shell exits. Reading until
  // the end of output would last the job's 300 seconds; the time check below rules that out.
  bin_.set_turn(1, "echo '" + envelope_result(sample_report({"codex"}, "held")) +
                       "'\nsleep 300 &\necho $! > \"$dir/helper\"\nexit 0\n");
  const auto started = std::chrono::steady_clock::now();
  auto reply = run_bridlewick_stream_turn(provider_, TurnSettings{.stream = true}, {});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
  EXPECT_EQ(reply->message, "held");
  EXPECT_EQ(provider_.state.run_records.size(), 1u);
  ASSERT_EQ(provider_.spawn.spawned.size(), 1u);
  EXPECT_TRUE(group_gone(static_cast<pid_t>(provider_.spawn.spawned[0].pid)));
  // The helper is checked by its own pid too, so that a job which had moved out of the child's
  // group would still be noticed.
  EXPECT_TRUE(gone(std::stoi(base::testing::read_file_text(bin_.dir() / "helper"))));
}

// Once the child started, the system reaps this process's children itself, so that waiting for
// the child fails; the test puts the disposition back.
class ReapedBySystemHook : public base::SpawnHook {
 public:
  // Success with no change: this hook acts after the child has started.
  base::FsResult<void> prepare(base::ChildSpec&, const base::SpawnContext&) override { return {}; }
  // While SIGCHLD is ignored the kernel discards the exit status of children, and a wait ends in
  // ECHILD, error 10, the text the last row below expects. The disposition belongs to the whole
  // process, so the test must restore it.
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess&,
                                                   const base::SpawnContext&) override {
    ::signal(SIGCHLD, SIG_IGN);
    return std::optional<std::string>();
  }
};

// The same unreadable output is reported in two ways: a plain turn gives a provider error without
// a kind, a stream gives an unreadable answer. The third row reads its stream to a good result and
// still fails, because the child's exit status cannot be learned.
TEST_F(BridgeTurns, ReadAndWaitFailuresCarryTheSystemsText) {
  struct Case {
    const char* what;
    std::shared_ptr<base::SpawnHook> hook;
    bool stream;
    ProviderError error;
  };
  const Case cases[] = {
      {"a plain turn's output unreadable", std::make_shared<testing::UnreadableOutputHook>(), false,
       ProviderError::provider("judge", "bridlewick did not complete: Is a directory (os error 21)",
                               std::nullopt)},
      {"a stream unreadable", std::make_shared<testing::UnreadableOutputHook>(), true,
       ProviderError::unreadable_answer(
           "respond", "could not read the provider stream: Is a directory (os error 21)")},
      {"a clean stream whose child cannot be waited for", std::make_shared<ReapedBySystemHook>(),
       true,
       ProviderError::provider("respond",
                               "bridlewick did not complete: No child processes (os error 10)",
                               std::nullopt)},
  };
  bin_.set_output(1, envelope_result(sample_report({"codex"})) + "\n");
  for (const Case& c : cases) {
    provider_.spawn.hook = c.hook;
    // Starts as a success. The two turn functions return different types, so just their error is
    // copied here, and a turn that wrongly succeeds leaves the success for the assertion to catch.
    std::expected<void, ProviderError> outcome;
    if (c.stream) {
      auto reply = run_bridlewick_stream_turn(provider_, TurnSettings{.stream = true}, {});
      if (!reply) outcome = std::unexpected(reply.error());
    } else {
      auto turn = run_bridlewick_turn(provider_, "judge", std::nullopt, TurnSettings{});
      if (!turn) outcome = std::unexpected(turn.error());
    }
    ::signal(SIGCHLD, SIG_DFL);
    // Comes after SIGCHLD is restored: a failed ASSERT leaves the test function, and the ignored
    // signal would otherwise spoil the waits of later tests.
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.error) << c.what << ": " << fmt_provider_error(outcome.error());
  }
}

// Ends with a user message, the newest instruction. A worker that resumes a session sends `second`
// alone; one without a session sends the conversation as text.
const std::vector<TranscriptMessage> kConversation = {
    {MessageRole::user, "first", {}},
    {MessageRole::assistant, "done first", {}},
    {MessageRole::user, "second", {}},
};

// A turn that the driver refuses with these words on standard error.
std::string refusing_turn(std::string_view words) {
  // The words go inside single quotes in the shell, so they must hold none themselves. Standard
  // output stays empty, so the turn fails by its status, as `bridlewick exited with exit status:
  // 1: ` and then the words.
  return "echo '" + std::string(words) + "' >&2\nexit 1\n";
}

TEST_F(BridgeTurns, TheWorkersAttemptsAndTheirWarnings) {
  // The quoted 'EOF' keeps the shell from expanding `$` or backslashes in the report's JSON.
  const std::string ok = "cat <<'EOF'\n" + report_json(sample_report({"codex"}, "hi")) + "\nEOF\n";
  const std::string no_session =
      refusing_turn("harness `x` does not support --session: it exposes no session id headlessly");
  struct Case {
    const char* what;
    bool control;
    std::vector<std::string> turns;
    // Per attempt: whether it carried --session and --control.
    std::vector<std::pair<bool, bool>> attempts;
    std::vector<std::string> warnings;
    RecordedControl recorded;
  };
  const std::string reason82 =
      "the agent harness does not support --session, which --control needs for an address";
  // What is dropped depends on what was refused. Control needs a session for its address, so
  // refusing `--session` drops both, from {true, true} to {false, false}, with one warning.
  // Refusing just the controlled turn keeps the session, {true, false}. Where control was not
  // asked for, the record stays empty (`monostate`). The last row shows that an accepted flag is
  // not enough: the report must name a socket.
  const Case cases[] = {
      {"control refused with the session",
       true,
       {no_session, ok},
       {{true, true}, {false, false}},
       {"vantorel: warning — no out-of-band turn control for this run's agent side: " + reason82},
       ControlUnavailable{reason82}},
      {"controlled turn refused",
       true,
       {refusing_turn("could not open the controlled turn"), ok},
       {{true, true}, {true, false}},
       {"vantorel: warning — no out-of-band turn control for this run's agent side: bridlewick "
        "exited with exit status: 1: could not open the controlled turn"},
       ControlUnavailable{
           "bridlewick exited with exit status: 1: could not open the controlled turn"}},
      {"sessions refused without control",
       false,
       {no_session, ok},
       {{true, false}, {false, false}},
       {"vantorel: warning — the agent harness does not support --session; retrying without it "
        "(re-inlining the transcript)"},
       std::monostate{}},
      {"a controlled run that names no socket",
       true,
       {ok},
       {{true, true}},
       {"vantorel: warning — no out-of-band turn control for this run's agent side: the run "
        "accepted `--control` but its report named no control socket"},
       ControlUnavailable{"the run accepted `--control` but its report named no control socket"}},
  };
  // Pins the length of the text named `reason82`, so a change to the wording has to be made
  // knowingly.
  EXPECT_EQ(reason82.size(), 82u);
  for (const Case& c : cases) {
    testing::StandInBridlewick bin;
    BridlewickProvider provider;
    provider.executable = bin.executable();
    provider.control = c.control;
    std::vector<std::string> warnings;
    provider.state.warn = [&](const std::string& line) { warnings.push_back(line); };
    // The first turn kept its session, so the harness holds the conversation before "second".
    TurnAttribution first_turn;
    first_turn.session_id = "s-1";
    first_turn.session_kept = true;
    provider.state.run_records.push_back(first_turn);
    for (std::size_t i = 0; i < c.turns.size(); ++i)
      bin.set_turn(static_cast<int>(i + 1), c.turns[i]);

    auto reply = run_bridlewick_agent_turn(provider, "sys", "/w", kConversation,
                                           std::string("scope-skill"), {});
    ASSERT_TRUE(reply) << c.what << ": " << fmt_provider_error(reply.error());
    EXPECT_EQ(reply->message, "hi") << c.what;
    // Stops here if the count is off, so that the loop does not ask for the arguments of an
    // invocation that did not take place.
    ASSERT_EQ(bin.invocations(), static_cast<int>(c.attempts.size())) << c.what;
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      const auto args = bin.args(static_cast<int>(i + 1));
      // Comparing with 1 and not with "at least one" makes a doubled flag read as absent, and the
      // pair below then fails.
      const bool session = std::count(args.begin(), args.end(), "--session") == 1;
      const bool control = std::count(args.begin(), args.end(), "--control") == 1;
      EXPECT_EQ(std::pair(session, control), c.attempts[i]) << c.what << " attempt " << i;
      // A retry is still the same turn and keeps its number; it does not count as a new one.
      EXPECT_EQ(std::count(args.begin(), args.end(), "turn=2"), 1) << c.what;
      // With a session only the newest instruction goes; without, the whole conversation.
      if (session) {
        EXPECT_EQ(bin.input(static_cast<int>(i + 1)), "second") << c.what;
      } else {
        EXPECT_TRUE(bin.input(static_cast<int>(i + 1))
                        .starts_with("Conversation so far (most recent last):\n"))
            << c.what;
      }
    }
    EXPECT_EQ(warnings, c.warnings) << c.what;
    EXPECT_EQ(agent_recorded_control(provider), c.recorded) << c.what;
  }
}

// A refusal of control that holds for every turn (the harness takes none) is warned of once: each
// later turn still falls back to its session alone, and its record still says why there is no
// control, without a line of its own.
TEST_F(BridgeTurns, AWarningThatHoldsForEveryTurnIsGivenOnce) {
  const std::string ok = "cat <<'EOF'\n" + report_json(sample_report({"codex"}, "hi")) + "\nEOF\n";
  const std::string refusal =
      "harness `qwen` has no out-of-band turn control, so --control cannot be honored";
  testing::StandInBridlewick bin;
  BridlewickProvider provider;
  provider.executable = bin.executable();
  provider.control = true;
  std::vector<std::string> warnings;
  provider.state.warn = [&](const std::string& line) { warnings.push_back(line); };
  for (int turn = 0; turn < 3; ++turn) {
    // Each turn takes two invocations, the refused one and its retry: turn 0 uses 1 and 2, turn 1
    // uses 3 and 4, turn 2 uses 5 and 6. The total of 6 below proves that control is tried again
    // in each turn although the warning is not repeated.
    bin.set_turn(2 * turn + 1, refusing_turn(refusal));
    bin.set_turn(2 * turn + 2, ok);
    auto reply = run_bridlewick_agent_turn(provider, "sys", "/w", kConversation,
                                           std::string("scope-skill"), {});
    ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
    // Read after each turn, so a record filled in only along with the warning would fail on the
    // second pass.
    EXPECT_EQ(
        agent_recorded_control(provider),
        RecordedControl(ControlUnavailable{"bridlewick exited with exit status: 1: " + refusal}))
        << "turn " << turn + 1;
  }
  EXPECT_EQ(bin.invocations(), 6);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "vantorel: warning — no out-of-band turn control for this run's agent "
                          "side: bridlewick exited with exit status: 1: " +
                          refusal}));
}

// A plain turn replays events once the whole report is in. Stopping the callback ends the replay
// and no more: the reply keeps both events, unlike a stopped stream, which has just those handed
// on so far.
TEST_F(BridgeTurns, APlainWorkerTurnReplaysItsEventsUntilTheCallbackStops) {
  bridlewick::RunReport report = sample_report({"codex"});
  report.results[0].events = std::vector<bridlewick::ActionEvent>{
      {.kind = "tool_call", .index = 0}, {.kind = "tool_result", .index = 1}};
  bin_.set_output(1, report_json(report));
  int calls = 0;
  auto reply = run_bridlewick_agent_turn(provider_, "sys", "/w", kConversation, std::nullopt,
                                         [&](const bridlewick::ActionEvent&) {
                                           ++calls;
                                           return true;
                                         });
  ASSERT_TRUE(reply);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reply->events.size(), 2u);
}

TEST_F(BridgeTurns, JudgeSideTurnsFallBackAndNameTheirHistory) {
  const std::string ok = "cat <<'EOF'\n" + report_json(sample_report({"codex"}, "u")) + "\nEOF\n";
  provider_.control = true;
  // The history name joins scope, history role and label: `s`, `user` and `lbl` give `s-user-lbl`,
  // and the judge's turn further down gets `s-judge-lbl`.
  set_bridlewick_history_scope(provider_, HistoryScope{"s", "lbl"});
  set_bridlewick_label(provider_, "lbl");
  bin_.set_turn(1, refusing_turn("harness `x` does not support --session"));
  bin_.set_turn(2, ok);
  auto report = run_bridlewick_judge_turn(provider_,
                                          JudgeTurnPlan{.role = "supervisor",
                                                        .history_role = HistoryRole::user,
                                                        .session = std::string("s-user"),
                                                        .control = true},
                                          "P");
  ASSERT_TRUE(report) << fmt_provider_error(report.error());
  // One refusal costs both the session and control, and gives one warning, not two.
  EXPECT_EQ(warnings_, (std::vector<std::string>{
                           "vantorel: warning — no out-of-band turn control for this run's judge "
                           "side: the judge harness does not support --session, which --control "
                           "needs for an address"}));
  const auto second = bin_.args(2);
  // The retry drops the session flag but keeps the history name and the labels, so the run can
  // still be found under them.
  EXPECT_EQ(std::count(second.begin(), second.end(), "--session"), 0);
  EXPECT_EQ(std::count(second.begin(), second.end(), "s-user-lbl"), 1);  // the history name
  EXPECT_EQ(std::count(second.begin(), second.end(), "judge=lbl"), 1);
  EXPECT_EQ(std::count(second.begin(), second.end(), "role=supervisor"), 1);

  // Without control the session refusal has its own warning, and the prompt is unchanged.
  provider_.control = false;
  warnings_.clear();
  // These words lack the "harness" opening of the first refusal and must be recognised all the
  // same.
  bin_.set_turn(3, refusing_turn("does not support --session"));
  bin_.set_turn(4, ok);
  ASSERT_TRUE(run_bridlewick_judge_turn(
      provider_,
      JudgeTurnPlan{
          .role = "judge", .history_role = HistoryRole::judge, .session = std::string("s")},
      "Q"));
  EXPECT_EQ(warnings_, (std::vector<std::string>{"vantorel: warning — the judge harness does not "
                                                 "support --session; retrying without it"}));
  EXPECT_EQ(bin_.input(4), "Q");
  const auto fourth = bin_.args(4);
  EXPECT_EQ(std::count(fourth.begin(), fourth.end(), "s-judge-lbl"), 1);

  // The simulated user is one turn without control.
  auto user = run_bridlewick_user_turn(provider_, "A tester.", kConversation, std::nullopt);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, (UserPayload{"u", false, std::nullopt}));
  EXPECT_TRUE(bin_.input(5).starts_with(
      "You are role-playing the USER in a conversation with an AI assistant. Stay in "
      "character:\n\nA tester.\n\nConversation so far (most recent last):\n"));

  // A reset drops what the runs left behind: records, spawned children and recorded control. The
  // label is configuration and stays, as the last check shows.
  reset_bridlewick_provider(provider_);
  EXPECT_TRUE(provider_.state.run_records.empty());
  EXPECT_TRUE(provider_.spawn.spawned.empty());
  EXPECT_TRUE(take_labelled_records(provider_).empty());
  EXPECT_EQ(judge_recorded_control(provider_), RecordedControl{});
  EXPECT_EQ(provider_.state.label, "lbl");
}

TEST_F(BridgeTurns, TheSupervisorIsAskedAgainAtMostTwice) {
  // The token counts 1, 2 and 4 are chosen so that each subset has its own sum: 7 proves that all
  // three answers were counted, once each.
  auto answer = [](const std::string& text, std::uint64_t tokens) {
    bridlewick::RunReport report = sample_report({"codex"}, text);
    report.results[0].usage.input_tokens = tokens;
    return "cat <<'EOF'\n" + report_json(report) + "\nEOF\n";
  };
  SupervisorQuery query;
  query.task = "T";
  // Differs from the two user messages of the conversation, so `turn=3` can come from the query
  // alone.
  query.turn = 3;

  bin_.set_turn(1, answer("not json", 1));
  // This answer parses but neither completes nor instructs. It is asked again like the first, yet
  // without a warning.
  bin_.set_turn(2, answer(R"({"completion":false})", 2));
  bin_.set_turn(3, answer(R"({"completion":true,"reason":"fine"})", 4));
  auto reply = answer_supervisor(provider_, query, kConversation, std::nullopt);
  ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
  EXPECT_EQ(reply->decision, SupervisorDecision{SupervisorDecision::Done{"fine"}});
  EXPECT_EQ(reply->usage->input_tokens, 7u);
  ASSERT_EQ(warnings_.size(), 1u);  // only the unparsed answer warns
  EXPECT_TRUE(warnings_[0].find("(re-ask 1 of 2)") != std::string::npos) << warnings_[0];
  // The third prompt ends with the words for the second answer's fault, so each re-ask follows
  // from the latest answer and not from the first.
  EXPECT_TRUE(bin_.input(3).ends_with(
      supervisor_reask_text(SupervisorDecision{SupervisorDecision::NoInstruction{}}, false)));
  const auto first = bin_.args(1);
  EXPECT_EQ(std::count(first.begin(), first.end(), "turn=3"), 1);

  // Never parsable: three attempts, the last decision returned as it is.
  testing::StandInBridlewick never;
  provider_.executable = never.executable();
  warnings_.clear();
  never.set_turn(1, answer("nope", 1));
  reply = answer_supervisor(provider_, query, kConversation, std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<SupervisorDecision::Unparseable>(reply->decision.value));
  EXPECT_EQ(never.invocations(), 3);
  // Three unparsed answers give two warnings: one comes with each re-ask, and the third answer has
  // no re-ask to announce.
  EXPECT_EQ(warnings_.size(), 2u);
}

TEST_F(BridgeTurns, VerdictsAndAssessments) {
  const JudgeQuery query{"It works.", JudgeKind::boolean, std::nullopt};
  auto answer = [](const std::string& text) {
    return "cat <<'EOF'\n" + report_json(sample_report({"codex"}, text)) + "\nEOF\n";
  };
  // The verdict stands on a line of its own after other words, which the reader must get past.
  bin_.set_turn(1, answer("thinking\n{\"value\":true,\"reason\":\"ok\"}\n"));
  auto verdict = answer_judge(provider_, query, kConversation);
  ASSERT_TRUE(verdict) << fmt_provider_error(verdict.error());
  EXPECT_EQ(*verdict, (JudgePayload{true, "ok", std::nullopt}));

  // Without evidence tools a request line is only a malformed verdict.
  bin_.set_turn(2, answer(R"({"tool":"git_status"})"));
  verdict = answer_judge(provider_, query, kConversation);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(std::get<ProviderError::Provider>(verdict.error().value).context, "bridlewick:judge");
  // Still 2 after two verdict calls: the request was neither served nor followed by another ask.
  EXPECT_EQ(bin_.invocations(), 2);

  // Blank lines alone count as an empty assessment. The next answer shows that the blanks are
  // trimmed for this test and not from the result, which keeps its leading spaces.
  bin_.set_turn(3, answer("  \n \n"));
  EXPECT_EQ(answer_assessment(provider_, "Assess.", kConversation).error(),
            ProviderError::provider("bridlewick:assess", "judge returned an empty assessment",
                                    std::nullopt));
  bin_.set_turn(4, answer("  Fine work."));
  auto assessed = answer_assessment(provider_, "Assess.", kConversation);
  ASSERT_TRUE(assessed);
  EXPECT_EQ(assessed->text, "  Fine work.");
}

}  // namespace
}  // namespace vantorel
