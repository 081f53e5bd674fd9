// A judge member's driver session is its own, through the built programs: a member named up to
// the longest name `validate` passes keeps its worker's conversation and history from turn to
// turn, and a graph that would give two members one session is refused by `validate` and `run`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "app/tests/judge_member/judge_member_fixture.hpp"
#include "driver/io/history/session_store.hpp"

namespace tessaloom::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A judge member of the fixture's files under `name`, judged by `judges` (a YAML list).
std::string judge_member(const std::string& name, const std::string& judges) {
  return "  " + name +
         ":\n    kind: vantorel\n    base_config: base.yaml\n"
         "    agent: {bridlewick_config: worker.toml}\n    judge: " +
         judges + "\n    mode: auto\n    max_turns: 3\n    task: Tidy the notes.\n";
}

// The graph "jm" makes run ids of at most 2 + 22 bytes, and command judges file no driver turns
// of their own: the worker's "<run id>-<member>-skill-<stamp>-<pid>[-<n>].jsonl" is the longest
// name, 24 + 1 + 189 + 6 + 35 = 255 bytes. The longest member name `validate` passes takes both its
// worker turns, the second continuing the first's session, and every turn keeps its history.
TEST_F(JudgeMemberRun, TheLongestJudgeMemberNameKeepsItsSessionAndHistory) {
  const std::string judges =
      "[{command: " +
      judge("reviewer",
            {{"supervisor.1", kContinue}, {"supervisor", kComplete}, {"judge", kPass}}) +
      "}]";
  const std::string longest(189, 'm');
  write_file(root() / "graph.yaml",
             "version: 10\nname: jm\nmembers:\n" + judge_member(longest + "x", judges));
  const ProgramRun refused = verb({"validate", "graph.yaml"});
  EXPECT_EQ(refused.code, 2) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("makes a file name of up to 256 bytes")) << refused.err;

  write_file(root() / "graph.yaml",
             "version: 10\nname: jm\nmembers:\n" + judge_member(longest, judges));
  const ProgramRun validated = verb({"validate", "graph.yaml"});
  ASSERT_EQ(validated.code, 0) << validated.err;
  const ProgramRun run = run_to_end();
  ASSERT_EQ(run.code, 0) << run.err;

  const auto turns = bin_.records("claude");
  ASSERT_EQ(turns.size(), 2u);
  // The first turn's session id is "s-22" (worker_turn of a 22-character text).
  const std::string second = turns[1]["argv"].dump();
  EXPECT_THAT(second, HasSubstr(R"("--resume","s-22")")) << second;
  std::size_t histories = 0;
  for (const auto& line : parse_lines(read_file(run_dir() / "events.jsonl"))) {
    if (line.value("kind", "") != "bridlewick-session") continue;
    const auto& payload = line["payload"];
    const std::filesystem::path history =
        std::filesystem::path(payload["history_dir"].get<std::string>()) /
        payload["history_project"].get<std::string>() /
        (payload["history_session"].get<std::string>() + ".jsonl");
    EXPECT_TRUE(std::filesystem::is_regular_file(history)) << history;
    ++histories;
  }
  EXPECT_EQ(histories, 2u);
}

// VANTOREL_SESSION names the driver session of every judge member: with two of them, one's
// worker would resume the other's conversation, so `validate` and `run` refuse the graph before
// any turn; with one it is that member's session.
TEST_F(JudgeMemberRun, OneVantorelSessionForTwoMembersIsRefused) {
  const std::string judges =
      "[{command: " + judge("reviewer", {{"supervisor", kComplete}, {"judge", kPass}}) + "}]";
  const std::string two = "version: 10\nname: jm\nenv: {VANTOREL_SESSION: shared}\nmembers:\n" +
                          judge_member("one", judges) + judge_member("two", judges);
  write_file(root() / "graph.yaml", two);
  const std::string refusal =
      "tessaloom: invalid config: members \"one\" and \"two\" would continue one driver session, "
      "\"shared-skill\": VANTOREL_SESSION (\"shared\") names the session of every judge member of "
      "the run";
  const ProgramRun validated = verb({"validate", "graph.yaml"});
  EXPECT_EQ(validated.code, 2);
  EXPECT_THAT(validated.err, HasSubstr(refusal)) << validated.err;
  const ProgramRun run = run_to_end();
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr(refusal)) << run.err;
  EXPECT_TRUE(bin_.records("claude").empty());

  // From the program's own environment it is the same session for every member.
  write_file(root() / "graph.yaml", "version: 10\nname: jm\nmembers:\n" +
                                        judge_member("one", judges) + judge_member("two", judges));
  add_env("VANTOREL_SESSION", "shared");
  const ProgramRun from_env = verb({"validate", "graph.yaml"});
  EXPECT_EQ(from_env.code, 2);
  EXPECT_THAT(from_env.err, HasSubstr(refusal)) << from_env.err;

  write_file(root() / "graph.yaml",
             "version: 10\nname: jm\nmembers:\n" + judge_member("one", judges));
  const ProgramRun alone = run_to_end();
  ASSERT_EQ(alone.code, 0) << alone.err;
  const auto turns = bin_.records("claude");
  ASSERT_EQ(turns.size(), 1u);
  // The address the run publishes while the member works is the session its turns listen on,
  // so `interrupt` reaches the turn rather than calling it ended.
  const auto seen =
      base::Json::parse(read_file(root() / "reviewer" / "control.seen"), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << "the judge saw no control.json";
  EXPECT_EQ(seen["turn"]["address"]["session"], "shared-skill") << seen;
}

// A worker turn whose session record the driver cannot write (a folder takes its path while the
// turn runs) is lost, though its tool answered: the judges hear of it as `session_not_kept`, and
// the next turn resumes nothing and is sent the whole conversation, the task first, so the
// member goes on to its end.
TEST_F(JudgeMemberRun, AWorkerTurnWhoseSessionCannotBeKeptIsLostAndTheNextCarriesTheTask) {
  namespace fs = std::filesystem;
  const fs::path gate = root() / "gate";
  base::Json first = worker_turn("Tidied the first file.");
  first["wait_for_file"] = gate.string();
  set_worker_turns(base::Json::array({first, worker_turn("Tidied both files, from the task.")}));
  write_graph({"{command: " +
               judge("reviewer",
                     {{"supervisor.1", kContinue}, {"supervisor", kComplete}, {"judge", kPass}}) +
               "}"});
  // The supervisor's first request waits, so that the record's path is freed before turn 2.
  write_file(root() / "reviewer" / "hold" / "supervisor.1", "");
  auto child = start_run();
  // The tool's record of turn 1, once it is whole.
  base::Json turn_1;
  ASSERT_TRUE(wait_until([&] {
    const auto records = bin_.records("claude");
    if (records.size() == 1) turn_1 = records[0];
    return turn_1.is_object();
  }));
  const fs::path record =
      bridlewick::session_record_path(root() / "state" / "bridlewick" / "sessions",
                                      fs::canonical(turn_1["cwd"].get<std::string>()),
                                      run_id() + "-pair-skill")
          .value();
  fs::create_directories(record / "in-the-way");
  write_file(gate, "go");
  ASSERT_TRUE(wait_until([&] { return fs::exists(root() / "reviewer" / "at" / "supervisor.1"); }))
      << ::testing::PrintToString(events_text());
  fs::remove_all(record);
  write_file(root() / "reviewer" / "go" / "supervisor.1", "");
  auto status = child.wait_for(std::chrono::minutes(2));
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_TRUE((*status)->exited_with(0)) << ::testing::PrintToString(events_text());

  const auto asked = requests_of("reviewer", "supervisor");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["turn"], base::Json::parse(R"({"outcome":"lost","cause":"session_not_kept",
                                                    "harness":"claude-code"})"));
  EXPECT_EQ(asked[1]["turn"]["outcome"], "taken");
  const auto lost = member_events({"turn-completed"});
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0].payload["lost"]["cause"], "session_not_kept") << lost[0].payload;
  // What turn 1 spent is told with it.
  EXPECT_EQ(lost[0].payload["usage"]["input_tokens"], 100) << lost[0].payload;

  const auto turns = bin_.records("claude");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_THAT(turns[1]["argv"].dump(), Not(HasSubstr("--resume"))) << turns[1]["argv"];
  const std::string input = turns[1].value("stdin", "");
  EXPECT_THAT(input, HasSubstr("Tidy the notes.")) << input;
  EXPECT_THAT(input, HasSubstr("Now tidy the second file.")) << input;
  EXPECT_LT(input.find("Tidy the notes."), input.find("Now tidy the second file.")) << input;
  const auto settled = member_events({"member-settled"});
  ASSERT_EQ(settled.size(), 1u) << ::testing::PrintToString(events_text());
  EXPECT_EQ(settled[0].payload["completed"], true);
}

// A worker turn whose session cannot be named (the digest of its project's folder fails, as an
// exhausted libcrypto's would, mid-run) is refused before its tool starts: the member dies with
// the driver's words for it, the run goes on to its end, writes its record and its last events,
// and its exit code says a member did not settle.
TEST_F(JudgeMemberRun, AWorkerTurnWhoseDigestFailsEndsItsMemberAndTheRunGoesOn) {
  namespace fs = std::filesystem;
  fs::create_directories(root() / "worktree");
  add_env("TESSALOOM_TEST_FAIL_DIGEST", fs::canonical(root() / "worktree").string());
  write_graph(
      {"{command: " + judge("reviewer", {{"supervisor", kComplete}, {"judge", kPass}}) + "}"},
      "    dir: worktree\n");
  const ProgramRun run = run_to_end();
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(bin_.records("claude").empty()) << "the tool ran";

  const auto died = member_events({"member-died"});
  ASSERT_EQ(died.size(), 1u) << ::testing::PrintToString(events_text());
  // The driver refused the worker's turn, as any refusal of a worker turn ends its member.
  EXPECT_EQ(died[0].payload["rule"], "provider-failure") << died[0].payload;
  EXPECT_THAT(died[0].payload["detail"].get<std::string>(),
              HasSubstr("session `" + run_id() +
                        "-pair-skill` cannot be taken: its files are named by SHA-256 digests, "
                        "and the SHA-256 digest failed: libcrypto is out of memory"))
      << died[0].payload;
  EXPECT_EQ(events().back().kind, "graph-settled");
  EXPECT_EQ(events().back().payload["exit_code"], 1) << events().back().payload;
  const auto record = base::Json::parse(read_file(run_dir() / "record.json"));
  EXPECT_EQ(record["exit_code"], 1) << record;
  EXPECT_THAT(record["members"]["pair"].get<std::string>(), HasSubstr("died")) << record;
}

// A judge member that depends on a scheduled member is launched again after each firing, and each
// launch is a conversation of its own: its worker's first turn starts the tool afresh (no
// `--resume` of the last launch's session) under a driver session of that launch, whose record is
// new, while control.json names the session the launch's turns use.
TEST_F(JudgeMemberRun, EachLaunchAfterAFiringStartsItsWorkerAfresh) {
  set_worker_turns(base::Json::array({worker_turn("Looked again.")}));
  const std::string judges =
      "[{command: " + judge("reviewer", {{"supervisor", kComplete}, {"judge", kPass}}) + "}]";
  write_file(root() / "graph.yaml",
             "version: 10\nname: jm\nmembers:\n"
             "  tick:\n    kind: bridlewick\n    bridlewick_config: worker.toml\n    task: tick\n"
             "    schedule: {every: 3600, start_after: 0}\n    background: false\n" +
                 judge_member("pair", judges) + "    deps: [tick]\n");
  auto child = start_run();
  for (std::size_t launch = 1; launch <= 3; ++launch) {
    ASSERT_TRUE(wait_for_event("member-settled", launch)) << ::testing::PrintToString(events_text());
    const auto control = base::Json::parse(read_file(member_dir() / "control.json"));
    const std::string expected =
        run_id() + "-pair-skill" + (launch > 1 ? "-" + std::to_string(launch) : "");
    EXPECT_EQ(control["turn"]["address"]["session"], expected) << control;
    if (launch < 3) {
      const ProgramRun triggered = verb({"trigger", run_id(), "tick"});
      ASSERT_EQ(triggered.code, 0) << triggered.err;
    }
  }
  cancel_run(child);

  std::size_t worker_turns = 0;
  for (const auto& turn : bin_.records("claude")) {
    const std::string argv = turn["argv"].dump();
    EXPECT_THAT(argv, Not(HasSubstr("--resume"))) << argv;
    if (turn.dump().find("Tidy the notes.") != std::string::npos) ++worker_turns;
  }
  EXPECT_EQ(worker_turns, 3u);
  // One record per launch, each created by its launch's one turn.
  std::set<std::string> records;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root() / "state" / "bridlewick" / "sessions")) {
    const std::string name = entry.path().filename().string();
    if (name.find("-pair-skill") != std::string::npos && name.ends_with(".json")) {
      records.insert(name);
    }
  }
  EXPECT_EQ(records.size(), 3u) << ::testing::PrintToString(records);
}

// Every side of a relaunched judge member starts afresh in each launch, and each launch keeps its
// report. A harness judge's supervisor decides under a session of that launch
// ("<run id>-<member>-user-<n>" from the second), so no turn of a later launch, the worker's or
// a judge's, continues a session of an earlier one; each launch's report is kept in
// launches/<n>/report.json, which its member-settled names, and report.json holds the latest.
TEST_F(JudgeMemberRun, EachLaunchKeepsItsReportAndItsSupervisorStartsAfresh) {
  // One answer serves every side: the worker's reply, the supervisor's decision and the verdicts.
  set_worker_turns(
      base::Json::array({worker_turn(R"({"completion":true,"reason":"tidy","value":true})")}));
  write_file(root() / "judge.toml", "harnesses = [\"claude-code\"]\n");
  write_file(root() / "graph.yaml",
             "version: 10\nname: jm\nmembers:\n"
             "  tick:\n    kind: bridlewick\n    bridlewick_config: worker.toml\n    task: tick\n"
             "    schedule: {every: 3600, start_after: 0}\n    background: false\n" +
                 judge_member("pair", "[{bridlewick_config: judge.toml}]") + "    deps: [tick]\n");
  auto child = start_run();
  std::size_t turns_before = 0;
  for (std::size_t launch = 1; launch <= 3; ++launch) {
    ASSERT_TRUE(wait_for_event("member-settled", launch)) << ::testing::PrintToString(events_text());
    const auto settled = member_events({"member-settled"});
    const std::filesystem::path own =
        member_dir() / "launches" / std::to_string(launch) / "report.json";
    EXPECT_EQ(settled[launch - 1].payload["report_path"], own.string())
        << settled[launch - 1].payload;
    EXPECT_EQ(settled[launch - 1].payload["completed"], true) << settled[launch - 1].payload;
    EXPECT_EQ(read_file(member_dir() / "report.json"), read_file(own));
    // This launch's turns (the worker's, the supervisor's, the judges') resume nothing.
    const auto turns = bin_.records("claude");
    for (std::size_t i = turns_before; i < turns.size(); ++i) {
      const std::string argv = turns[i]["argv"].dump();
      EXPECT_THAT(argv, Not(HasSubstr("--resume"))) << "launch " << launch << ": " << argv;
    }
    turns_before = turns.size();
    if (launch < 3) {
      const ProgramRun triggered = verb({"trigger", run_id(), "tick"});
      ASSERT_EQ(triggered.code, 0) << triggered.err;
    }
  }
  cancel_run(child);
  // Each launch's report stays as that launch wrote it.
  for (std::size_t launch = 1; launch <= 3; ++launch) {
    const auto report = base::Json::parse(
        read_file(member_dir() / "launches" / std::to_string(launch) / "report.json"));
    EXPECT_EQ(report["transcript"]["messages"].size(), 2u) << report;
  }
}

}  // namespace
}  // namespace tessaloom::testing
