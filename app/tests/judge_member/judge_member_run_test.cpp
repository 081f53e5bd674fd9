// Judge members run by the built program to their end: the events and report of a completed
// conversation, the other ways a conversation ends, a judge panel, lost worker turns, the
// harness-turn attribution events and the folder the worker acts in.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/runstore/control_record.hpp"
#include "app/testing/fake_bridlewick.hpp"
#include "app/tests/judge_member/judge_member_fixture.hpp"
#include "base/testing/testdata.hpp"
#include "driver/domain/runner/run_report_json.hpp"
#include "driver/testing/recordings.hpp"

namespace tessaloom::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSecret = "sk-judge-secret-4242-abcdef";

TEST_F(JudgeMemberRun, ACompletedConversationPublishesItsTurnsVerdictsAndReport) {
  add_env("NOTES_API_TOKEN", kSecret);
  const std::string continue_with_secret = std::string(R"({"completion":false,"message":"Use )") +
                                           kSecret +
                                           R"( for the second file.","reason":"one left"})";
  write_graph({"{command: " +
               judge("reviewer", {{"supervisor.1", continue_with_secret},
                                  {"supervisor", kComplete},
                                  {"judge", kPass}}) +
               ", label: reviewer}"});
  const auto run = run_to_end();
  ASSERT_EQ(run.code, 0) << run.err;

  const auto kinds = member_kinds();
  EXPECT_TRUE(in_order(
      kinds, {"member-started", "turn-started", "turn-completed", "turn-started", "judge-decided",
              "turn-message", "turn-completed", "turn-started", "judge-decided",
              "bridlewick-session", "bridlewick-session", "member-settled"}))
      << ::testing::PrintToString(kinds);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "member-settled"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "member-died"), 0);

  // The worker's turns: the first from the task, the second from the supervisor.
  std::vector<base::Json> worker_turns;
  for (const auto& e : member_events({"turn-started"})) {
    if (e.payload.value("role", "") == "assistant") worker_turns.push_back(e.payload);
  }
  ASSERT_EQ(worker_turns.size(), 2u);
  EXPECT_EQ(keys_of(worker_turns[0]),
            (std::vector<std::string>{"turn", "role", "instruction", "started_at", "origin"}));
  EXPECT_EQ(worker_turns[0]["origin"], "task");
  EXPECT_EQ(worker_turns[1]["origin"], "supervisor");

  const auto decisions = member_events({"judge-decided"});
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(keys_of(decisions[0].payload),
            (std::vector<std::string>{"turn", "judge", "kind", "decision", "reason"}));
  EXPECT_EQ(decisions[0].payload["judge"], "reviewer");
  EXPECT_EQ(decisions[0].payload["decision"], "continue");
  EXPECT_EQ(decisions[1].payload["decision"], "done");

  const auto messages = member_events({"turn-message"});
  const auto instruction = std::find_if(messages.begin(), messages.end(), [](const RunEvent& e) {
    return e.payload.value("role", "") == "user";
  });
  ASSERT_NE(instruction, messages.end());
  EXPECT_EQ(instruction->payload["origin"], "supervisor");
  EXPECT_THAT(instruction->payload["text"].get<std::string>(), HasSubstr("for the second file."));

  // One session record per worker turn, each naming the history the driver wrote.
  const auto sessions = member_events({"bridlewick-session"});
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& session : sessions) {
    EXPECT_EQ(session.payload["role"], "agent");
    EXPECT_EQ(session.payload["identity"], "claude-code");
    const std::filesystem::path history =
        std::filesystem::path(session.payload["history_dir"].get<std::string>()) /
        session.payload["history_project"].get<std::string>() /
        (session.payload["history_session"].get<std::string>() + ".jsonl");
    EXPECT_TRUE(std::filesystem::is_regular_file(history)) << history;
    ASSERT_EQ(session.artifacts.size(), 1u);
    EXPECT_EQ(session.artifacts[0]["kind"], "bridlewick_session");
    EXPECT_EQ(session.artifacts[0]["id"], session.payload["history_id"]);
  }
  EXPECT_EQ(sessions[0].payload["turn"], 1);
  EXPECT_EQ(sessions[1].payload["turn"], 2);

  const auto settled = member_events({"member-settled"});
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].payload["completed"], true);
  EXPECT_EQ(settled[0].payload["completion_reason"], "both files are tidy");
  const auto report_path = member_dir() / "report.json";
  EXPECT_EQ(settled[0].payload["report_path"], report_path.string());

  // The report: the conversation's body, private to the user, the run's secrets redacted.
  struct stat info {};
  ASSERT_EQ(::stat(report_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string report_text = read_file(report_path);
  EXPECT_EQ(report_text.find(kSecret), std::string::npos);
  EXPECT_EQ(read_file(run_dir() / "events.jsonl").find(kSecret), std::string::npos);
  const auto report = base::Json::parse(report_text);
  const auto keys = keys_of(report);
  EXPECT_TRUE(in_order(
      keys, {"schema_version", "transcript", "verdicts", "completion_reason", "judge_decisions",
             "telemetry", "control", "supervisor_control", "stopped_early"}))
      << ::testing::PrintToString(keys);
  const std::set<std::string> allowed = {"schema_version",
                                         "transcript",
                                         "verdicts",
                                         "assessment",
                                         "completion_reason",
                                         "settled_reason",
                                         "judge_decisions",
                                         "usage",
                                         "telemetry",
                                         "processes",
                                         "control",
                                         "control_unavailable",
                                         "supervisor_control",
                                         "supervisor_control_unavailable",
                                         "stopped_early"};
  for (const auto& key : keys) EXPECT_TRUE(allowed.contains(key)) << key;
  EXPECT_EQ(report["schema_version"], 14);
  EXPECT_EQ(report["completion_reason"], "both files are tidy");
  EXPECT_EQ(report["stopped_early"], false);
  EXPECT_TRUE(report["supervisor_control"].is_null());
  ASSERT_TRUE(report["control"].is_object()) << report["control"];
  EXPECT_EQ(keys_of(report["control"]),
            (std::vector<std::string>{"session", "session_dir", "cwd"}));
  // Started without --dir and without a `dir`, the member works where the program was started.
  EXPECT_EQ(report["control"]["cwd"], root().string());
  // The worker's and the supervisor's words, in the order they were said.
  const auto& transcript = report["transcript"]["messages"];
  ASSERT_GE(transcript.size(), 4u) << transcript;
  EXPECT_EQ(transcript[0]["role"], "user");
  EXPECT_EQ(transcript[1]["role"], "assistant");
  // The completion criterion's verdict first, then the eval's.
  ASSERT_EQ(report["verdicts"].size(), 2u) << report["verdicts"];
  EXPECT_EQ(report["verdicts"][0]["criterion"], "the notes are tidy");
  EXPECT_EQ(report["verdicts"][1]["criterion"], "it is short");
  EXPECT_EQ(report["verdicts"][1]["kind"], "boolean");
  EXPECT_EQ(report["verdicts"][1]["verdict"]["value"], true);
  ASSERT_EQ(report["judge_decisions"].size(), 2u);
  EXPECT_EQ(report["judge_decisions"][0]["decisions"][0]["judge"], "reviewer");
  const auto& attribution = report["telemetry"]["attribution"];
  ASSERT_EQ(attribution.size(), 2u) << report["telemetry"];
  EXPECT_EQ(attribution[0]["role"], "agent");
  EXPECT_TRUE(attribution[0]["candidates"].is_array());
}

// The other ends of a conversation, from the supervisor's and the judge's answers. The judge's
// first verdict is on the completion criterion (`done_when`), the second on the eval.
TEST_F(JudgeMemberRun, EndingsOfAConversation) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    unsigned max_turns;
    bool completed;
    std::size_t worker_turns;
    std::function<void(const base::Json& settled, const base::Json& report)> check;
  };
  const std::vector<Case> cases = {
      {"supervisor-ends-the-loop",
       {{"supervisor", kComplete}, {"judge", kPass}},
       3,
       true,
       1,
       [](const base::Json& settled, const base::Json&) {
         EXPECT_EQ(settled["completion_reason"], "both files are tidy");
       }},
      {"failing-eval",
       {{"supervisor", kComplete}, {"judge.1", kPass}, {"judge", kFail}},
       3,
       false,
       1,
       [](const base::Json& settled, const base::Json&) {
         ASSERT_EQ(settled["verdict"].size(), 2u) << settled;
         EXPECT_EQ(settled["verdict"][0]["verdict"]["value"], true);
         EXPECT_EQ(settled["verdict"][1]["verdict"]["value"], false);
       }},
      {"failing-completion-criterion",
       {{"supervisor", kComplete}, {"judge.1", kFail}, {"judge", kPass}},
       3,
       false,
       1,
       [](const base::Json& settled, const base::Json&) {
         EXPECT_EQ(settled["verdict"][0]["verdict"]["value"], false) << settled;
       }},
      // At the limit the supervisor is not asked again; the criterion still decides.
      {"turn-limit",
       {{"supervisor", kContinue}, {"judge", kPass}},
       2,
       true,
       2,
       [](const base::Json& settled, const base::Json&) {
         EXPECT_TRUE(settled["completion_reason"].is_null()) << settled;
       }},
      // A judge's answer that cannot be read (prose), while the worker's last turn was done: the
      // turn is carried into an incomplete report rather than published as a death, and the
      // reason names the judge's turn as what failed.
      {"judge-unreadable",
       {{"supervisor", kComplete}, {"judge", "The work looks fine to me."}},
       3,
       false,
       1,
       [](const base::Json& settled, const base::Json& report) {
         EXPECT_TRUE(settled["verdict"].empty()) << settled;
         const std::string reason = report.value("settled_reason", "");
         EXPECT_THAT(reason, StartsWith("a judge's turn gave an answer that could not be read, "
                                        "while the worker's last turn answered"))
             << reason;
         EXPECT_THAT(reason, HasSubstr("run failed")) << reason;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(runs());
    write_graph({"{command: " + judge(c.name, c.answers) + "}"}, "", c.max_turns);
    const auto run = run_to_end();
    ASSERT_NE(run.code, -1) << run.err;
    EXPECT_EQ(run.code == 0, c.completed) << run.code;
    EXPECT_EQ(member_kinds({"member-died"}).size(), 0u);
    const auto ends = member_events({"member-settled"});
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].payload["completed"], c.completed);
    EXPECT_EQ(count_member_events([](const RunEvent& e) {
                return e.kind == "turn-started" && e.payload.value("role", "") == "assistant";
              }),
              c.worker_turns);
    c.check(ends[0].payload, base::Json::parse(read_file(member_dir() / "report.json")));
  }

  // A judge that failed outright (it answered nothing and exited 3) gave no answer to set aside:
  // the member dies with the judge's cause and words, its report holding the worker's turn.
  std::filesystem::remove_all(runs());
  write_graph({"{command: " + judge("judge-fails", {{"supervisor", kComplete}}) + "}"});
  const auto run = run_to_end();
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(member_events({"member-settled"}).empty());
  const auto died = member_events({"member-died"});
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(died[0].payload["cause"], "protocol") << died[0].payload;
  EXPECT_THAT(died[0].payload.value("detail", ""),
              StartsWith("a judge's turn failed (protocol), after the worker's last turn answered "
                         "— run failed: provider error (judge): provider exited with exit "
                         "status: 3: no answer for judge 1"))
      << died[0].payload;
  EXPECT_TRUE(base::Json::parse(read_file(member_dir() / "report.json")).contains("died"));
}

TEST_F(JudgeMemberRun, APanelOfTwoJudgesDecidesEveryTurn) {
  write_graph(
      {"{command: " + judge("a", {{"supervisor", kComplete}, {"judge", kPass}}) + ", label: a}",
       "{command: " + judge("b", {{"supervisor", kComplete}, {"judge", kPass}}) + ", label: b}"});
  const auto run = run_to_end();
  ASSERT_EQ(run.code, 0) << run.err;
  std::set<std::string> judges;
  for (const auto& e : member_events({"judge-decided"})) {
    judges.insert(e.payload["judge"].get<std::string>());
  }
  EXPECT_EQ(judges, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(requests_of("a", "supervisor").size(), 1u);
  EXPECT_EQ(requests_of("b", "supervisor").size(), 1u);
  const auto report = base::Json::parse(read_file(member_dir() / "report.json"));
  ASSERT_EQ(report["judge_decisions"].size(), 1u) << report;
  std::set<std::string> recorded;
  for (const auto& decision : report["judge_decisions"][0]["decisions"]) {
    recorded.insert(decision["judge"].get<std::string>());
  }
  EXPECT_EQ(recorded, (std::set<std::string>{"a", "b"}));
}

TEST_F(JudgeMemberRun, ALostWorkerTurnIsToldToTheSupervisor) {
  set_worker_turns(base::Json::parse(
      R"([{"read_stdin_lines": 1, "stderr": ["the stand-in broke"], "exit": 1},
          {"peer": "claude"}])"));
  write_graph({"{command: " +
               judge("reviewer",
                     {{"supervisor.1", kContinue}, {"supervisor", kComplete}, {"judge", kPass}}) +
               "}"});
  const auto run = run_to_end();
  ASSERT_NE(run.code, -1) << run.err;
  const auto asked = requests_of("reviewer", "supervisor");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["turn"]["outcome"], "lost") << asked[0]["turn"];
  EXPECT_EQ(asked[1]["turn"]["outcome"], "taken");
  const auto ends = member_events({"member-settled"});
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].payload["completed"], true);
}

// A worker that cannot take its turn: a cause no instruction heals ends the member at once with
// that cause, the supervisor never asked; a passing one is waited out and told to the
// supervisor, and the next turn goes on to a verdict. A supervisor that calls the work complete
// while the worker has taken no turn does not make the member completed: it dies of the lost
// turn's cause. Either way the judges give no verdict on work that was never done.
TEST_F(JudgeMemberRun, AWorkerTurnThatCannotBeTakenEndsWithItsCauseOrPassesAfterAPause) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* cause;   // the member-died cause; null: the member settles completed
    const char* detail;  // what the death's detail says of the real cause
    std::size_t supervisor_requests;
    std::map<std::string, std::string> answers = {
        {"supervisor.1", kContinue}, {"supervisor", kComplete}, {"judge", kPass}};
  };
  std::vector<Case> cases = {
      {"driver missing",
       [&] { set_env("TESSALOOM_BRIDLEWICK_BIN", (root() / "no-such-bridlewick").string()); },
       "spawn", "Is bridlewick installed and on PATH?", 0},
      {"harness missing", [&] { write_file(root() / "worker.toml", "harnesses = [\"qwen\"]\n"); },
       "spawn", "qwen", 0},
      {"not logged in",
       [&] {
         set_worker_turns(base::Json::parse(
             R"([{"read_stdin_lines": 1, "stdout": ["Error: not logged in. Run claude login."],
                 "exit": 1}])"));
       },
       "auth", "not logged in", 0},
      {"rate-limited then answering",
       [&] {
         set_worker_turns(base::Json::array(
             {base::Json::parse(R"({"read_stdin_lines": 1, "stderr": ["429 rate limit exceeded"],
                                   "exit": 1})"),
              worker_turn("Tidied the notes after the wait.")}));
       },
       nullptr, "", 2},
      {"a lone lost turn called complete",
       [&] {
         set_worker_turns(base::Json::parse(
             R"([{"read_stdin_lines": 1, "stderr": ["the stand-in broke"], "exit": 1}])"));
       },
       "other",
       "the supervisor called the work complete, but the worker has taken no turn",
       1,
       {{"supervisor", kComplete}, {"judge", kPass}}},
  };
  // The real CLI's own output, when the recordings are at hand: its death names the cause in the
  // CLI's sentence, not by the 4 KB of stream-json around it.
  if (const auto recorded =
          base::testing::find_testdata(base::testing::TestdataSuite::harness_output)) {
    const std::string file =
        (*recorded / "claude-code/local/stream-json-verbose-not-logged-in.jsonl").string();
    cases.push_back({"not logged in as the CLI prints it",
                     [this, file] {
                       set_worker_turns(base::Json::array(
                           {{{"read_stdin_lines", 1}, {"stdout_file", file}, {"exit", 1}}}));
                     },
                     "auth", "claude-code [auth]: Not logged in \u00b7 Please run /login", 0});
  } else {
    EXPECT_FALSE(base::testing::testdata_required()) << recorded.error();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    extra_env_.clear();
    // The stand-in plays its n-th turn at its n-th start, counted from its records.
    std::filesystem::remove_all(bin_.record_dir());
    std::filesystem::create_directories(bin_.record_dir());
    write_file(root() / "worker.toml", "harnesses = [\"claude-code\"]\n");
    set_worker_turns(base::Json::array({worker_turn("Tidied the notes.")}));
    std::filesystem::remove_all(runs());
    std::filesystem::create_directories(runs());
    c.arrange();
    write_graph({"{command: " + judge(c.name, c.answers) + "}"});
    const auto run = run_to_end();
    ASSERT_NE(run.code, -1) << run.err;
    EXPECT_EQ(requests_of(c.name, "supervisor").size(), c.supervisor_requests);
    const auto died = member_events({"member-died"});
    const auto settled = member_events({"member-settled"});
    if (c.cause == nullptr) {
      EXPECT_EQ(run.code, 0) << run.err;
      ASSERT_EQ(settled.size(), 1u) << ::testing::PrintToString(events_text());
      EXPECT_EQ(settled[0].payload["completed"], true);
      EXPECT_EQ(requests_of(c.name, "supervisor").at(0)["turn"]["outcome"], "lost")
          << ::testing::PrintToString(events_text()) << read_file(root() / c.name / "requests.log");
      // The lost turn ended as turn 1, with its cause, and the next worker turn is turn 2.
      const auto worker_ends = member_events({"turn-started", "turn-completed"});
      std::vector<std::string> turns;
      for (const auto& e : worker_ends) {
        if (e.payload.value("role", "") != "assistant") continue;
        turns.push_back(e.kind + ":" + e.payload["turn"].dump() +
                        (e.payload.contains("lost") ? ":lost" : ""));
      }
      EXPECT_EQ(turns, (std::vector<std::string>{"turn-started:1", "turn-completed:1:lost",
                                                 "turn-started:2", "turn-completed:2"}));
      // The tool kept no session of the lost turn: the next one carries the task too, not only
      // the supervisor's answer.
      const auto records = bin_.records("claude");
      ASSERT_EQ(records.size(), 2u);
      const std::string second = records[1].value("stdin", "");
      EXPECT_THAT(second, HasSubstr("Tidy the notes.")) << second;
      EXPECT_THAT(second, HasSubstr("Now tidy the second file.")) << second;
      continue;
    }
    // The lost turn is an event of its own, with its cause.
    const auto lost = member_events({"turn-completed"});
    ASSERT_EQ(lost.size(), 1u) << ::testing::PrintToString(events_text());
    EXPECT_FALSE(lost[0].payload["lost"].value("cause", "").empty()) << lost[0].payload;
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_TRUE(settled.empty());
    ASSERT_EQ(died.size(), 1u) << ::testing::PrintToString(events_text());
    EXPECT_EQ(died[0].payload["cause"], c.cause) << died[0].payload;
    EXPECT_THAT(died[0].payload["detail"].get<std::string>(), HasSubstr(c.detail));
    EXPECT_THAT(died[0].payload["detail"].get<std::string>(), Not(HasSubstr("{\"type\":")));
    // One worker turn was tried, and no judge was asked for a verdict.
    EXPECT_EQ(count_member_events([](const RunEvent& e) {
                return e.kind == "turn-started" && e.payload.value("role", "") == "assistant";
              }),
              1u);
    EXPECT_TRUE(requests_of(c.name, "judge").empty());
    // The dead member's report tells its conversation so far and how it died, as the event does.
    EXPECT_EQ(died[0].payload["report_path"], (member_dir() / "report.json").string());
    const auto written = base::Json::parse(read_file(member_dir() / "report.json"));
    ASSERT_TRUE(written.contains("died") && written.contains("transcript")) << written;
    EXPECT_EQ(written["died"]["cause"], c.cause) << written;
    EXPECT_EQ(written["transcript"]["messages"][0]["content"], "Tidy the notes.") << written;
  }
}

// The agent tool's own error line, printed with exit status 0, is the worker's only turn: the
// supervisor is told of the lost turn after the wait, and its completion does not make the
// member completed. The member dies of the tool's cause, in the tool's words, and the run fails.
TEST_F(JudgeMemberRun, ALoneTurnLostToTheToolsErrorLineIsNoCompletion) {
  std::filesystem::path recorded;
  TESSALOOM_TESTDATA(recorded, base::testing::TestdataSuite::harness_output);
  const auto lines =
      parse_lines(read_file(recorded / "claude-code" / "local" / "stream-json-http-529.jsonl"));
  ASSERT_FALSE(lines.empty());
  // The driver plays an overloaded turn once, leaving the retrying to the conversation.
  write_file(root() / "worker.toml",
             "harnesses = [\"claude-code\"]\nserver_overloaded_max_retries = 0\n");
  set_worker_turns(
      base::Json::array({base::Json{{"read_stdin_lines", 1},
                                    {"stdout", base::Json::array({lines.back().dump()})},
                                    {"exit", 0}}}));
  write_graph(
      {"{command: " + judge("reviewer", {{"supervisor", kComplete}, {"judge", kPass}}) + "}"});
  const auto run = run_to_end();
  ASSERT_NE(run.code, -1) << run.err;
  EXPECT_EQ(run.code, 1);
  const auto asked = requests_of("reviewer", "supervisor");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["turn"]["outcome"], "lost") << asked[0];
  EXPECT_TRUE(requests_of("reviewer", "judge").empty());
  EXPECT_TRUE(member_events({"member-settled"}).empty());
  const auto died = member_events({"member-died"});
  ASSERT_EQ(died.size(), 1u) << ::testing::PrintToString(events_text());
  EXPECT_EQ(died[0].payload["cause"], "overloaded") << died[0].payload;
  const std::string detail = died[0].payload["detail"];
  EXPECT_THAT(detail, HasSubstr("API Error: 529 Overloaded"));
  EXPECT_THAT(detail, HasSubstr("the supervisor called the work complete, but the worker has "
                                "taken no turn"));
  // Its report keeps the conversation that was paid for: the supervisor's decision on the lost
  // turn, and the death as published.
  const auto written = base::Json::parse(read_file(member_dir() / "report.json"));
  ASSERT_TRUE(written.contains("died") && written.contains("judge_decisions")) << written;
  base::Json published = died[0].payload;
  EXPECT_EQ(published["report_path"], (member_dir() / "report.json").string());
  published.erase("report_path");
  EXPECT_EQ(written["died"], published);
  EXPECT_FALSE(written["judge_decisions"].empty()) << written;
}

// A command judge that answers prose instead of the JSON its `op` asks for is not asked again:
// the worker's done turn is carried into an incomplete report that quotes the judge and holds the
// worker's answer in its transcript, whatever tool the worker runs (its record's exit code 0 for a
// tool run per turn or none for one served over a dialogue) and whether or not that tool reported
// what the turn spent. Each worker is a stand-in driver replaying the report its tool's turn gives.
TEST_F(JudgeMemberRun, AJudgesUnreadableAnswerEndsTheMemberAlikeWhateverTheWorkersTool) {
  const struct {
    const char* harness;
    std::optional<std::int32_t> exit_code;
    std::optional<bridlewick::ControlMechanism> control;
    bool spends;
  } cases[] = {
      {"claude-code", 0, std::nullopt, true},
      {"qwen", 0, std::nullopt, true},
      {"codex", std::nullopt, bridlewick::ControlMechanism::CodexAppServer, true},
      {"copilot", std::nullopt, bridlewick::ControlMechanism::AcpCancel, true},
      {"opencode", std::nullopt, bridlewick::ControlMechanism::OpencodeHttp, true},
      {"claude-code", 0, std::nullopt, false},
      {"copilot", std::nullopt, bridlewick::ControlMechanism::AcpCancel, false},
  };
  const std::string prose = "The notes look tidy to me, nice work.";
  const auto driver = root() / "driver" / "bridlewick";
  write_file(driver, "#!/bin/sh\ncat > /dev/null\ncat \"$(dirname \"$0\")/report.line\"\n");
  ASSERT_EQ(::chmod(driver.c_str(), 0755), 0);
  set_env("TESSALOOM_BRIDLEWICK_BIN", driver.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.harness) + (c.spends ? " reporting its spend" : " reporting none"));
    bridlewick::RunReport report;
    report.bridlewick_version = "0.26.0";
    report.prompt = "Tidy the notes.";
    report.session =
        bridlewick::SessionReport{"s", "create", "tok-1", (root() / "s.json").string(), true};
    if (c.control) {
      report.control =
          bridlewick::ControlReport{(root() / "control" / "s" / "sock").string(), *c.control, {}};
    }
    bridlewick::RunResult result;
    result.harness = c.harness;
    result.harness_id = c.harness;
    result.bin = c.harness;
    result.command = {c.harness};
    result.exit_code = c.exit_code;
    result.duration_ms = 2100;
    result.text = "Tidied the notes.";
    result.session_id = "tok-1";
    if (c.spends) {
      result.usage.input_tokens = 1012;
      result.usage.output_tokens = 22;
    }
    report.results.push_back(std::move(result));
    write_file(root() / "driver" / "report.line",
               R"({"type":"result","report":)" + bridlewick::run_report_to_json(report) + "}\n");
    std::filesystem::remove_all(runs());
    std::filesystem::create_directories(runs());
    const std::string name =
        std::string("prose-") + c.harness + (c.spends ? "-spending" : "-unreported");
    write_graph({"{command: " + judge(name, {{"supervisor", prose}, {"judge", kPass}}) + "}"});
    const auto run = run_to_end();
    ASSERT_NE(run.code, -1) << run.err;
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(requests_of(name, "supervisor").size(), 1u);
    EXPECT_TRUE(requests_of(name, "judge").empty());
    EXPECT_TRUE(member_events({"member-died"}).empty()) << ::testing::PrintToString(events_text());
    const auto settled = member_events({"member-settled"});
    ASSERT_EQ(settled.size(), 1u) << ::testing::PrintToString(events_text());
    EXPECT_EQ(settled[0].payload["completed"], false) << settled[0].payload;
    const auto written = base::Json::parse(read_file(member_dir() / "report.json"));
    const std::string reason = written.value("settled_reason", "");
    EXPECT_THAT(reason, HasSubstr("the harness's own record for that turn says status ok"));
    EXPECT_THAT(reason, HasSubstr("run failed: provider error (supervisor): provider response "
                                  "was not valid JSON for `supervisor`"));
    EXPECT_THAT(reason, HasSubstr(prose));
    // The report holds the conversation: the task and the worker's answer.
    const auto& messages = written["transcript"]["messages"];
    ASSERT_EQ(messages.size(), 2u) << written["transcript"];
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(messages[1]["content"], "Tidied the notes.");
    if (c.spends) {
      EXPECT_EQ(written["usage"].value("input_tokens", 0), 1012) << written;
    }
    // The worker's turn was taken and published as such.
    const auto completed = member_events({"turn-completed"});
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_FALSE(completed[0].payload.contains("lost")) << completed[0].payload;
  }
}

TEST_F(JudgeMemberRun, AFallbackChainPublishesWhatFellThroughBeforeTheSession) {
  // qwen is not installed, so the worker's chain passes it over for claude-code.
  write_file(root() / "worker.toml",
             "harnesses = [\"qwen\", \"claude-code\"]\nrun_mode = \"fallback\"\n");
  write_graph(
      {"{command: " + judge("reviewer", {{"supervisor", kComplete}, {"judge", kPass}}) + "}"});
  const auto run = run_to_end();
  ASSERT_EQ(run.code, 0) << run.err;
  const auto attribution = member_events({"fallback-advanced", "bridlewick-session"});
  ASSERT_EQ(attribution.size(), 2u);
  EXPECT_EQ(attribution[0].kind, "fallback-advanced");
  EXPECT_EQ(
      attribution[0].payload,
      base::Json::parse(R"({"identity":"qwen","reason":"not-installed","role":"agent","turn":1})"));
  EXPECT_TRUE(attribution[0].artifacts.empty());
  EXPECT_EQ(attribution[1].kind, "bridlewick-session");
  EXPECT_EQ(attribution[1].payload["identity"], "claude-code");
  EXPECT_THAT(attribution[1].payload["history_dir"].get<std::string>(),
              StartsWith(root().string()));
  // Both come before the member's end.
  EXPECT_TRUE(
      in_order(member_kinds(), {"fallback-advanced", "bridlewick-session", "member-settled"}));
}

// Started from a folder of its own, the program still has the worker act in the folder of its
// skill (the member's `dir` when it names none), and every record of the run names that folder:
// the driver's --cwd, where the worker's edit lands, control.json before the first turn and at the
// end, the report's control address and the worktree the judges are shown. A configured skill is
// taken relative to the configuration naming it; one from VANTOREL_SKILL is used as written, so a
// relative one is the launch folder's.
TEST_F(JudgeMemberRun, TheWorkerActsInItsSkillsFolderWhereverTheRunStarts) {
  namespace fs = std::filesystem;
  const fs::path launch = root() / "home";
  const fs::path member = root() / "proj";
  fs::create_directories(launch);
  fs::create_directories(member);
  write_file(root() / "skills" / "configured" / "SKILL.md",
             "---\nname: tidier\n---\nTidy carefully.\n");
  write_file(launch / "skills" / "given" / "SKILL.md", "Tidy as told.\n");
  const auto driver = FakeBridlewick::forwarding_to(root() / "recorder",
                                                    bridlewick::testing::bridlewick_executable());
  add_env("TESSALOOM_BRIDLEWICK_BIN", driver.program().string());
  base::Json turn = worker_turn("Tidied the notes.");
  turn["write_files"] = {{"tidy.md", "tidied\n"}};
  set_worker_turns(base::Json::array({turn}));

  struct Case {
    const char* name;
    const char* skill;                     // the configuration's `skill`, when it names one
    std::optional<std::string> env_skill;  // VANTOREL_SKILL, when set
    fs::path folder;                       // the folder every record names
  };
  const std::vector<Case> cases = {
      {"no-skill", nullptr, std::nullopt, member},
      {"configured", "skills/configured", std::nullopt, root() / "skills" / "configured"},
      {"from-the-environment", "skills/configured", "skills/given", launch / "skills" / "given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runs());
    write_file(root() / "base.yaml",
               std::string("user: {done_when: the notes are tidy}\nevals: [{criterion: it is "
                           "short}]\n") +
                   (c.skill ? std::string("skill: ") + c.skill + "\n" : ""));
    write_graph({"{command: " + judge(c.name, {{"supervisor", kComplete}, {"judge", kPass}}) + "}"},
                "    dir: " + member.string() + "\n");
    EnvPairs environment = env();
    if (c.env_skill) environment.emplace_back("VANTOREL_SKILL", *c.env_skill);
    const auto run =
        run_tessaloom_to_end({"run", (root() / "graph.yaml").string(), "--task", "the run's task"},
                             runs(), launch, environment);
    ASSERT_EQ(run.code, 0) << run.err;

    const std::vector<std::string> args = driver.last_args();
    const auto cwd = std::find(args.begin(), args.end(), "--cwd");
    ASSERT_NE(cwd, args.end());
    ASSERT_NE(cwd + 1, args.end());
    EXPECT_EQ(*(cwd + 1), c.folder.string());

    EXPECT_EQ(read_file(c.folder / "tidy.md"), "tidied\n");
    fs::remove(c.folder / "tidy.md");
    EXPECT_FALSE(fs::exists(launch / "tidy.md"));

    const auto published =
        base::Json::parse(read_file(root() / c.name / "control.seen"), nullptr, false);
    ASSERT_TRUE(published.is_object()) << "the judges saw no control.json";
    EXPECT_EQ(published["turn"]["address"]["cwd"], c.folder.string()) << published;
    const auto control = read_turn_control(member_dir());
    ASSERT_TRUE(control) << control.error();
    const auto* open = std::get_if<turn::Open>(&control->turn);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->address.cwd, c.folder);

    const auto report = base::Json::parse(read_file(member_dir() / "report.json"));
    EXPECT_EQ(report["control"]["cwd"], c.folder.string()) << report["control"];

    // The judges are shown the skill's path as the configuration gave it; their commands run in
    // the launch folder, where it names the same folder.
    const auto shown = [&](const base::Json& worktree) {
      return launch / worktree.get<std::string>();
    };
    const auto supervised = requests_of(c.name, "supervisor");
    ASSERT_EQ(supervised.size(), 1u);
    EXPECT_EQ(shown(supervised[0]["worktree"]), c.folder);
    const auto judged = requests_of(c.name, "judge");
    ASSERT_FALSE(judged.empty());
    for (const auto& request : judged) EXPECT_EQ(shown(request["evidence"]["worktree"]), c.folder);
  }
}

}  // namespace
}  // namespace tessaloom::testing
