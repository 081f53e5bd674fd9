// Judge members run by the built program to their end: the events and report of a completed
// conversation, the other ways a conversation ends, a judge panel, a lost worker turn and the
// harness-turn attribution events.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tests/judge_member/judge_member_fixture.hpp"

namespace tessaloom::testing {
namespace {

using ::testing::HasSubstr;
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
      // The failure is a judge's, while the worker's last turn was done: the turn is carried
      // into an incomplete report rather than published as a death.
      {"judge-fails",
       {{"supervisor", kComplete}},
       3,
       false,
       1,
       [](const base::Json& settled, const base::Json& report) {
         EXPECT_TRUE(settled["verdict"].empty()) << settled;
         const std::string reason = report.value("settled_reason", "");
         EXPECT_THAT(reason, StartsWith("the provider classified this turn ")) << reason;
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

TEST_F(JudgeMemberRun, AFallbackChainPublishesWhatFellThroughBeforeTheSession) {
  // goose is not installed, so the worker's chain passes it over for claude-code.
  write_file(root() / "worker.toml",
             "harnesses = [\"goose\", \"claude-code\"]\nrun_mode = \"fallback\"\n");
  write_graph(
      {"{command: " + judge("reviewer", {{"supervisor", kComplete}, {"judge", kPass}}) + "}"});
  const auto run = run_to_end();
  ASSERT_EQ(run.code, 0) << run.err;
  const auto attribution = member_events({"fallback-advanced", "bridlewick-session"});
  ASSERT_EQ(attribution.size(), 2u);
  EXPECT_EQ(attribution[0].kind, "fallback-advanced");
  EXPECT_EQ(attribution[0].payload,
            base::Json::parse(
                R"({"identity":"goose","reason":"not-installed","role":"agent","turn":1})"));
  EXPECT_TRUE(attribution[0].artifacts.empty());
  EXPECT_EQ(attribution[1].kind, "bridlewick-session");
  EXPECT_EQ(attribution[1].payload["identity"], "claude-code");
  EXPECT_THAT(attribution[1].payload["history_dir"].get<std::string>(),
              StartsWith(root().string()));
  // Both come before the member's end.
  EXPECT_TRUE(
      in_order(member_kinds(), {"fallback-advanced", "bridlewick-session", "member-settled"}));
}

}  // namespace
}  // namespace tessaloom::testing
