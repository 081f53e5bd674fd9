// A judge member of a running program reached from outside: notes offered to its spool, the
// schedule's signals at its hold, `cancel` with and without --kill (also while a lost turn is
// waited out), the activity rule and `interrupt` of the worker's live turn, whether that turn is
// then taken or fails.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/judge_member/judge_member_ending.hpp"
#include "app/run/watched_engine.hpp"
#include "app/scratch/scratch_process.hpp"
#include "app/tests/judge_member/judge_member_fixture.hpp"
#include "base/testing/testdata.hpp"

namespace tessaloom::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// A member that runs now and then holds between turns for an hour unless told otherwise; its
// supervisor never calls the task complete.
constexpr const char* kPaced =
    "    schedule: {every: 3600, start_after: 0, resettable: true}\n    background: false\n";

// A worker turn that says nothing for ten minutes, longer than any wait of these tests: only
// a kill ends it while a test looks.
constexpr const char* kSilentTurn = R"([{"sleep_ms": 600000}])";

class JudgeMemberLive : public JudgeMemberRun {
 protected:
  void paced_member() {
    write_graph(
        {"{command: " + judge("reviewer", {{"supervisor", kContinue}, {"judge", kPass}}) + "}"},
        kPaced, 10);
  }
  // Waits for the n-th hold: the end of the n-th supervisor turn that handed an instruction.
  bool wait_for_hold(std::size_t n) const {
    return wait_for_event("turn-completed", n,
                          [](const base::Json& p) { return p.value("role", "") == "user"; });
  }
  bool wait_for_worker_turn(std::size_t n) const {
    return wait_for_event("turn-started", n,
                          [](const base::Json& p) { return p.value("role", "") == "assistant"; });
  }
  fs::path notes() const { return member_dir() / "notes"; }
  // Offers a document under `id`, written beside the spool and renamed in whole.
  void offer(const std::string& id, const std::string& text) const {
    write_file(member_dir() / (id + ".staged"), text);
    fs::rename(member_dir() / (id + ".staged"), notes() / (id + ".offer.json"));
  }
  // The answer to offer `id`, waiting up to a minute for it (null when none came).
  base::Json answer(const std::string& id) const {
    const auto path = notes() / (id + ".answer.json");
    if (!wait_until([&] { return fs::exists(path); })) return nullptr;
    base::Json parsed;
    wait_until([&] {
      parsed = base::Json::parse(read_file(path), nullptr, false);
      return !parsed.is_discarded();
    });
    return parsed;
  }
  std::vector<ScratchProcess> member_processes() const {
    return find_scratch_processes(scratch_dir_text(member_dir()));
  }
  // Interrupts the worker's live first turn with "Stop and summarise." (19 bytes); the verb's
  // answer, once the turn took it.
  ProgramRun redirect_first_turn() {
    ProgramRun interrupted;
    // The turn's control socket opens a moment after the turn starts.
    EXPECT_TRUE(wait_until([&] {
      interrupted = verb({"interrupt", run_id(), "pair", "--input", "Stop and summarise."});
      return interrupted.code == 0;
    })) << interrupted.code
        << " " << interrupted.out << interrupted.err;
    return interrupted;
  }
  // The run's record of that redirect: one `turn-interrupted` event of the member with the turn
  // and the operator's text.
  void expect_redirect_published() const {
    const auto redirected = member_events({"turn-interrupted"});
    ASSERT_EQ(redirected.size(), 1u) << ::testing::PrintToString(events_text());
    EXPECT_EQ(redirected[0].payload,
              base::Json::parse(R"({"member":"pair","delivered":true,"input_bytes":19,"turn":1,
                                    "input":"Stop and summarise."})"));
  }
};

TEST_F(JudgeMemberLive, OffersAreAnsweredOnceAndTheMemberLivesOn) {
  paced_member();
  auto child = start_run();
  ASSERT_TRUE(wait_for_hold(1));
  ASSERT_TRUE(fs::is_directory(notes()));

  const std::string oversized =
      R"({"schema_version":1,"message":")" + std::string(std::size_t{1} << 21, 'x') + R"("})";
  const struct {
    const char* id;
    std::string text;  // empty: a special file, made below
    const char* refusal;
  } refused[] = {
      {"malformed", "{not json", "is not a document this build reads"},
      {"future", R"({"schema_version":2,"message":{}})",
       "it declares schema_version 2, and this build reads 1"},
      {"unknown", R"({"schema_version":1,"schema":"agent.memo@1","message":{}})",
       "the message is agent.memo@1, and this receiver takes agent.note@1"},
      {"extra", R"({"schema_version":1,"message":{},"also":1})", "unknown field `also`"},
      {"blank",
       R"({"schema_version":1,"schema":"agent.note@1","message":{"addressee":"worker","text":"  "}})",
       "a note carries text a party can read; this one was blank"},
      {"nobody", R"({"schema_version":1,"schema":"agent.note@1","message":{"text":"hi"}})",
       "missing field `addressee`"},
      {"unnamed", R"({"schema_version":1,"message":["worker","hi"]})", "missing field `schema`"},
      {"oversized", oversized, "cannot read"},
      {"linked", "", "cannot read"},
      {"fifo", "", "cannot read"},
  };
  write_file(root() / "elsewhere.json",
             R"({"schema_version":1,"message":{"addressee":"worker","text":"linked"}})");
  for (const auto& r : refused) {
    if (std::string_view(r.id) == "linked") {
      fs::create_symlink(root() / "elsewhere.json", notes() / "linked.offer.json");
    } else if (std::string_view(r.id) == "fifo") {
      ASSERT_EQ(::mkfifo((notes() / "fifo.offer.json").c_str(), 0600), 0);
    } else {
      offer(r.id, r.text);
    }
  }
  for (const auto& r : refused) {
    SCOPED_TRACE(r.id);
    const auto answered = answer(r.id);
    ASSERT_TRUE(answered.is_object()) << "no answer";
    ASSERT_TRUE(answered["answer"].contains("refused")) << answered;
    EXPECT_THAT(answered["answer"]["refused"]["reason"].get<std::string>(), HasSubstr(r.refusal));
  }
  // None of them reached the conversation, which still holds.
  EXPECT_EQ(member_kinds({"turn-interrupted", "member-died", "member-settled"}).size(), 0u);
  EXPECT_EQ(member_kinds({"cron-fired"}).size(), 0u);

  // A good note, written as an array: delivered once, and it ends the hold at once.
  const std::string text = "Mind the second file.";
  offer("good", R"({"schema_version":1,"schema":"agent.note@1","message":["worker","  )" + text +
                    R"(  "]})");
  const auto answered = answer("good");
  ASSERT_TRUE(answered.is_object()) << "no answer";
  EXPECT_TRUE(answered["answer"].contains("disposition")) << answered;
  EXPECT_FALSE(fs::exists(notes() / "good.taken.json"));
  ASSERT_TRUE(wait_for_worker_turn(2));
  EXPECT_EQ(member_kinds({"cron-fired"}).size(), 1u);
  const auto delivered = member_events({"turn-interrupted"});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload,
            base::Json::parse(R"({"member":"pair","delivered":true,"input_bytes":)" +
                              std::to_string(text.size()) + "}"));
  std::vector<base::Json> worker_turns;
  for (const auto& e : member_events({"turn-started"})) {
    if (e.payload.value("role", "") == "assistant") worker_turns.push_back(e.payload);
  }
  ASSERT_GE(worker_turns.size(), 2u);
  EXPECT_EQ(worker_turns[1]["origin"], "delivered");

  cancel_run(child);
  EXPECT_EQ(member_kinds({"turn-interrupted"}).size(), 1u);
}

TEST_F(JudgeMemberLive, TheScheduleIsTriggeredResetAndCancelledAtItsHold) {
  paced_member();
  auto child = start_run();
  ASSERT_TRUE(wait_for_hold(1));
  const auto triggered = verb({"trigger", run_id(), "pair"});
  EXPECT_EQ(triggered.code, 0) << triggered.out << triggered.err;
  ASSERT_TRUE(wait_for_event("cron-fired")) << ::testing::PrintToString(events_text());
  ASSERT_TRUE(wait_for_worker_turn(2));

  ASSERT_TRUE(wait_for_hold(2));
  EXPECT_EQ(verb({"reset-timer", run_id(), "pair"}).code, 0);
  ASSERT_TRUE(wait_for_event("cron-reset"));
  EXPECT_EQ(member_kinds({"cron-fired"}).size(), 1u);

  EXPECT_EQ(verb({"cancel", run_id(), "pair"}).code, 0);
  ASSERT_TRUE(wait_for_event("member-died"));
  const auto died = member_events({"member-died"});
  EXPECT_EQ(died[0].payload["rule"], "provider-failure");
  EXPECT_EQ(died[0].payload["cause"], "cancelled");
  EXPECT_EQ(died[0].payload["detail"], "the conversation was stopped at its hold between turns");
  // The stopped member's report holds its two paced turns and says how it was stopped.
  EXPECT_EQ(died[0].payload["report_path"], (member_dir() / "report.json").string());
  const auto report = base::Json::parse(read_file(member_dir() / "report.json"));
  ASSERT_TRUE(report.contains("died") && report.contains("transcript")) << report;
  EXPECT_EQ(report["died"]["cause"], "cancelled") << report;
  EXPECT_EQ(report["died"]["detail"], died[0].payload["detail"]);
  EXPECT_GE(report["transcript"]["messages"].size(), 4u) << report;
  // control.json is rewritten from where the loop left the worker's turn: the address its
  // last report named, with the session folder the turn published before it lacked.
  const auto control = base::Json::parse(read_file(member_dir() / "control.json"));
  EXPECT_EQ(control["turn"]["state"], "open") << control;
  EXPECT_EQ(control["turn"]["address"].value("session_dir", ""),
            (root() / "state" / "bridlewick" / "sessions").string())
      << control;
  // The worker took no turn after the cancel.
  EXPECT_EQ(count_member_events([](const RunEvent& e) {
              return e.kind == "turn-started" && e.payload.value("role", "") == "assistant";
            }),
            2u);
  cancel_run(child);
}

TEST_F(JudgeMemberLive, CancelWithKillLeavesNoProcessOfTheMember) {
  set_worker_turns(base::Json::parse(kSilentTurn));
  write_graph({"{command: " + judge("reviewer", {{"supervisor", kComplete}}) + "}"});
  auto child = start_run();
  ASSERT_TRUE(wait_for_worker_turn(1));
  ASSERT_TRUE(wait_until([&] { return !member_processes().empty(); }));
  EXPECT_EQ(verb({"cancel", run_id(), "pair", "--kill"}).code, 0);
  ASSERT_TRUE(wait_for_event("member-died"));
  // Said as what it was, not as the killed tool's empty ending.
  const auto died = member_events({"member-died"});
  EXPECT_EQ(died[0].payload["cause"], "cancelled") << died[0].payload;
  EXPECT_EQ(died[0].payload["detail"].get<std::string>().find("nothing to show"), std::string::npos)
      << died[0].payload;
  EXPECT_TRUE(wait_until([&] { return member_processes().empty(); }))
      << member_processes().size() << " process(es) of the member left";
  auto status = child.wait_for(std::chrono::seconds(30));
  EXPECT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
}

TEST_F(JudgeMemberLive, CancelWithoutKillStopsARunningConversation) {
  // Every worker turn takes a moment; the supervisor would go on for ten of them.
  set_worker_turns(base::Json::parse(
      R"([{"read_stdin_lines": 1, "sleep_ms": 1500, "stdout": [
        "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s-1\",\"model\":\"stand-in\"}",
        "{\"type\":\"assistant\",\"session_id\":\"s-1\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"Tidied.\"}]}}",
        "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Tidied.\",\"session_id\":\"s-1\",\"usage\":{\"input_tokens\":10,\"output_tokens\":2}}"
      ]}])"));
  write_graph(
      {"{command: " + judge("reviewer", {{"supervisor", kContinue}, {"judge", kPass}}) + "}"}, "",
      10);
  auto child = start_run();
  ASSERT_TRUE(wait_for_worker_turn(1));
  EXPECT_EQ(verb({"cancel", run_id(), "pair"}).code, 0);
  ASSERT_TRUE(wait_for_event("member-died"));
  const auto died = member_events({"member-died"});
  EXPECT_EQ(died[0].payload["cause"], "cancelled") << died[0].payload;
  EXPECT_LE(count_member_events([](const RunEvent& e) {
              return e.kind == "turn-started" && e.payload.value("role", "") == "assistant";
            }),
            2u);
  auto status = child.wait_for(std::chrono::seconds(30));
  EXPECT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
}

TEST_F(JudgeMemberLive, TheActivityRuleCondemnsASilentWorker) {
  // The worker's turn is one process that only sleeps. The rule counts any marked process's CPU
  // above 1% of the sampled wall time as activity, and a sanitizer-built driver waking in its wait
  // slices on a loaded machine crosses that often enough to keep the member alive; a silent
  // worker must be silent whatever the machine does. The driver's own part (marking and ending
  // its harness) is covered by the cancel tests.
  const auto silent_driver = root() / "silent-bridlewick";
  write_file(silent_driver, "#!/bin/sh\nexec sleep 60\n");
  ASSERT_EQ(::chmod(silent_driver.c_str(), 0755), 0);
  add_env("TESSALOOM_BRIDLEWICK_BIN", silent_driver.string());
  add_env("TESSALOOM_STALL_TIMEOUT", "2");
  write_graph({"{command: " + judge("reviewer", {{"supervisor", kComplete}}) + "}"});
  auto child = start_run();
  // The rule needs a few samples of silence; a loaded machine stretches them.
  ASSERT_TRUE(
      wait_until([&] { return !member_kinds({"member-died"}).empty(); }, std::chrono::seconds(60)));
  const auto died = member_events({"member-died"});
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(died[0].payload["rule"], "activity");
  EXPECT_EQ(died[0].payload["cause"], "cancelled");
  EXPECT_THAT(died[0].payload["detail"].get<std::string>(),
              StartsWith("the activity rule condemned this member; "));
  // The sleeping worker was found and ended.
  EXPECT_THAT(died[0].payload["detail"].get<std::string>(), Not(HasSubstr(" 0 process(es)")));
  EXPECT_TRUE(member_processes().empty());
  auto status = child.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_FALSE((*status)->exited_with(0));
  // The turn it tore down is lost for the cause the member died of.
  const auto lost = member_events({"turn-completed"});
  ASSERT_EQ(lost.size(), 1u) << ::testing::PrintToString(events_text());
  EXPECT_EQ(lost[0].payload["lost"]["cause"], died[0].payload["cause"]) << lost[0].payload;
}

TEST_F(JudgeMemberLive, InterruptReachesTheWorkersLiveTurn) {
  // The worker's first turn waits until it is interrupted.
  set_worker_turns(base::Json::parse(R"([{"peer": "claude", "hold_first": true}])"));
  write_graph(
      {"{command: " + judge("reviewer", {{"supervisor", kComplete}, {"judge", kPass}}) + "}"});
  auto child = start_run();
  ASSERT_TRUE(wait_for_worker_turn(1));
  const ProgramRun interrupted = redirect_first_turn();
  ASSERT_EQ(interrupted.code, 0);
  const auto envelope = base::Json::parse(interrupted.out, nullptr, false);
  ASSERT_FALSE(envelope.is_discarded()) << interrupted.out;
  EXPECT_EQ(envelope["kind"], "turn-interrupted");
  ASSERT_TRUE(wait_for_event("member-settled"));
  auto status = child.wait_for(std::chrono::seconds(30));
  EXPECT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  // The redirected turn completed the worker's first turn.
  EXPECT_EQ(member_events({"member-settled"}).at(0).payload["completed"], true);
  // The run's record says so: one event with the operator's text, told before the reply, and the
  // text in the transcript as the instruction the reply answers.
  expect_redirect_published();
  EXPECT_TRUE(in_order(member_kinds(), {"turn-interrupted", "turn-message", "turn-completed"}));
  const auto report = base::Json::parse(read_file(member_dir() / "report.json"));
  const auto& transcript = report["transcript"]["messages"];
  ASSERT_GE(transcript.size(), 3u) << transcript;
  EXPECT_EQ(transcript[1]["role"], "user");
  EXPECT_EQ(transcript[1]["content"], "Stop and summarise.");
  EXPECT_EQ(transcript[2]["role"], "assistant");
}

// A stop (`interrupt` without --input) of the worker's live turn ends the member as that stop
// says, not as a provider's failure: rule `signalled`, cause cancelled, words naming the
// interrupt. The verb's answer says what the stop does, and for a scheduled member that it fires
// no more; a later `trigger` is refused as for a member that has ended.
TEST_F(JudgeMemberLive, AStopOfTheWorkersTurnEndsTheMemberAsTheStopSays) {
  // The worker's first turn waits to be interrupted, and answers the stop as claude does: its
  // marker line, a failed result line, and exit 1 once its input closes.
  base::Json turns =
      base::Json::parse(R"([{"peer": "claude", "hold_first": true, "exit_code": 1}])");
  turns[0]["interrupt_answer"] = base::Json::array(
      {R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]},"session_id":"5ecc1cba-f4de-4c3c-97a6-765595f31a07"})",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"session_id":"5ecc1cba-f4de-4c3c-97a6-765595f31a07","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0},"terminal_reason":"aborted_streaming","errors":["[ede_diagnostic] result_type=user last_content_type=n/a stop_reason=null"]})"});
  set_worker_turns(turns);
  paced_member();
  auto child = start_run();
  ASSERT_TRUE(wait_for_worker_turn(1));
  ProgramRun stopped;
  // The turn's control socket opens a moment after the turn starts.
  ASSERT_TRUE(wait_until([&] {
    stopped = verb({"interrupt", run_id(), "pair"});
    return stopped.code == 0;
  })) << stopped.code
      << " " << stopped.out << stopped.err;
  const auto envelope = base::Json::parse(stopped.out, nullptr, false);
  ASSERT_FALSE(envelope.is_discarded()) << stopped.out;
  EXPECT_EQ(envelope["payload"]["delivered"], true);
  EXPECT_EQ(envelope["payload"]["effect"],
            "the turn stopped, and the member's conversation ends with it: the member dies "
            "`cancelled` (rule `signalled`), its report holding the conversation as far as it "
            "went; its schedule fires it no more, and a `trigger` or `reset-timer` of it is "
            "refused as it has ended");

  ASSERT_TRUE(wait_for_event("member-died")) << ::testing::PrintToString(events_text());
  auto status = child.wait_for(std::chrono::seconds(30));
  EXPECT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  const auto died = member_events({"member-died"});
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(died[0].payload["rule"], "signalled") << died[0].payload;
  EXPECT_EQ(died[0].payload["cause"], "cancelled") << died[0].payload;
  const std::string detail = died[0].payload.value("detail", "");
  EXPECT_THAT(detail, StartsWith(std::string(kStoppedByInterruptText)));
  EXPECT_THAT(detail,
              HasSubstr("an operator's interrupt stopped the turn of harness `claude-code`"));
  EXPECT_THAT(detail, Not(HasSubstr("did not run the turn")));
  EXPECT_EQ(base::Json::parse(read_file(run_dir() / "record.json"))["members"]["pair"],
            "died (signalled)");

  // What a later trigger or reset is refused with.
  EXPECT_EQ(read_file(member_dir() / "ended"), "died (signalled), cause cancelled");
}

// The redirect is recorded whatever became of the redirected turn. A turn the agent tool then
// failed for a passing cause (its service overloaded, as it prints that) is told to the
// supervisor with the operator's text in the conversation, and the conversation goes on; one it
// failed for good (its key refused) ends the member with that cause. Both publish the redirect.
TEST_F(JudgeMemberLive, ARedirectIsRecordedWhenTheRedirectedTurnFails) {
  std::filesystem::path recorded;
  TESSALOOM_TESTDATA(recorded, base::testing::TestdataSuite::harness_output);
  // The result line the agent tool printed for a refused request, the last of its output.
  const auto result_line = [&](const char* file) {
    const std::string text = read_file(recorded / "claude-code" / "local" / file);
    const auto lines = parse_lines(text);
    return lines.empty() ? std::string() : lines.back().dump();
  };
  struct Case {
    const char* name;
    const char* recording;
    const char* died;  // the member-died cause; null: the member settles completed
  };
  const std::vector<Case> cases = {
      {"overloaded", "stream-json-http-529.jsonl", nullptr},
      {"key-refused", "stream-json-http-401.jsonl", "auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(bin_.record_dir());
    std::filesystem::create_directories(bin_.record_dir());
    std::filesystem::remove_all(runs());
    std::filesystem::create_directories(runs());
    const std::string failure = result_line(c.recording);
    ASSERT_FALSE(failure.empty()) << c.recording;
    // The driver plays an overloaded turn once, leaving the retrying to the conversation.
    write_file(root() / "worker.toml",
               "harnesses = [\"claude-code\"]\nserver_overloaded_max_retries = 0\n");
    // The first worker turn waits to be interrupted, and fails the turn it is redirected to.
    set_worker_turns(
        base::Json::array({base::Json{{"peer", "claude"},
                                      {"hold_first", true},
                                      {"redirect_answer", base::Json::array({failure})}},
                           worker_turn("Summarised the notes.")}));
    write_graph(
        {"{command: " +
         judge(c.name, {{"supervisor.1", kContinue}, {"supervisor", kComplete}, {"judge", kPass}}) +
         "}"});
    auto child = start_run();
    ASSERT_TRUE(wait_for_worker_turn(1));
    ASSERT_EQ(redirect_first_turn().code, 0);
    auto status = child.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";

    expect_redirect_published();
    const auto asked = requests_of(c.name, "supervisor");
    if (c.died != nullptr) {
      const auto died = member_events({"member-died"});
      ASSERT_EQ(died.size(), 1u) << ::testing::PrintToString(events_text());
      EXPECT_EQ(died[0].payload["cause"], c.died) << died[0].payload;
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_EQ(member_events({"member-settled"}).size(), 1u)
        << ::testing::PrintToString(events_text());
    // The supervisor heard of the lost turn with the operator's text as the worker's last
    // instruction, and the report's transcript keeps it before the supervisor's next one.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0]["turn"]["outcome"], "lost") << asked[0];
    EXPECT_EQ(asked[0]["messages"].back()["content"], "Stop and summarise.") << asked[0];
    const auto report = base::Json::parse(read_file(member_dir() / "report.json"));
    const auto& transcript = report["transcript"]["messages"];
    ASSERT_GE(transcript.size(), 4u) << transcript;
    EXPECT_EQ(transcript[1]["content"], "Stop and summarise.");
    EXPECT_EQ(transcript[2]["content"], "Now tidy the second file.");
    EXPECT_EQ(transcript[3]["role"], "assistant");
  }
}

// A cancel ends the wait after a lost turn at once, before the supervisor is asked about it,
// even when the agent tool asked for a ten-minute wait.
TEST_F(JudgeMemberLive, CancelEndsTheWaitAfterALostTurn) {
  set_worker_turns(base::Json::parse(
      R"([{"read_stdin_lines": 1,
           "stderr": ["429 rate limit exceeded; retry after 600 seconds"], "exit": 1}])"));
  write_graph(
      {"{command: " + judge("reviewer", {{"supervisor", kContinue}, {"judge", kPass}}) + "}"});
  auto child = start_run();
  ASSERT_TRUE(wait_for_worker_turn(1));
  // The stand-in has played the turn that fails.
  ASSERT_TRUE(wait_until([&] { return !fs::is_empty(bin_.record_dir()); }));
  EXPECT_EQ(verb({"cancel", run_id(), "pair"}).code, 0);
  auto status = child.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  const auto died = member_events({"member-died"});
  ASSERT_EQ(died.size(), 1u) << ::testing::PrintToString(events_text());
  EXPECT_EQ(died[0].payload["cause"], "cancelled") << died[0].payload;
  EXPECT_TRUE(requests_of("reviewer", "supervisor").empty());
}

}  // namespace
}  // namespace tessaloom::testing
