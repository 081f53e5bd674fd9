// What a judge member run by the built program says of where it stands and how it ended: its
// control.json between worker turns (and `interrupt` then), a cancel that tore its turn down, and
// a trigger of a scheduled member that has ended.
#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/judge_member/judge_member_ending.hpp"
#include "app/runstore/control_record.hpp"
#include "app/tests/judge_member/judge_member_fixture.hpp"
#include "driver/testing/recordings.hpp"

namespace tessaloom::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class JudgeMemberEndings : public JudgeMemberRun {
 protected:
  bool wait_for_worker_turn(std::size_t n) const {
    return wait_for_event("turn-started", n,
                          [](const base::Json& p) { return p.value("role", "") == "assistant"; });
  }
  // Whether the judge `name` is answering its `n`-th request of `op`.
  bool wait_for_request(const std::string& name, const std::string& op, int n) const {
    return wait_until(
        [&] { return fs::exists(root() / name / "at" / (op + "." + std::to_string(n))); });
  }
};

// While the supervisor decides, no worker turn runs: control.json says so, with the address the
// next turn listens at, and `interrupt` answers at once that nothing is in flight (exit 3),
// without asking the driver. The judges were shown the same record.
TEST_F(JudgeMemberEndings, ControlSaysWhenNoWorkerTurnRuns) {
  write_graph(
      {"{command: " + judge("reviewer", {{"supervisor", kComplete}, {"judge", kPass}}) + "}"});
  write_file(root() / "reviewer" / "hold" / "supervisor.1", "");
  auto child = start_run();
  ASSERT_TRUE(wait_for_request("reviewer", "supervisor", 1));

  const auto control = read_turn_control(member_dir());
  ASSERT_TRUE(control) << control.error();
  EXPECT_EQ(control->schema_version, 3u);
  const auto* between = std::get_if<turn::BetweenTurns>(&control->turn);
  ASSERT_NE(between, nullptr) << read_file(member_dir() / "control.json");
  EXPECT_EQ(between->address.session, run_id() + "-pair-skill");
  const auto seen = base::Json::parse(read_file(root() / "reviewer" / "control.seen"));
  EXPECT_EQ(seen["turn"]["state"], "between_turns") << seen;

  const auto interrupted = verb({"interrupt", run_id(), "pair", "--input", "Stop."});
  EXPECT_EQ(interrupted.code, 3) << interrupted.err;
  const auto envelope = base::Json::parse(interrupted.out);
  EXPECT_EQ(envelope["payload"]["delivered"], false);
  EXPECT_EQ(envelope["payload"]["reason"],
            "the member is between turns: no worker turn is running for the request to reach "
            "(none has started yet, or the last one ended and the next waits for its "
            "supervisor)");

  write_file(root() / "reviewer" / "go" / "supervisor.1", "");
  auto status = child.wait_for(std::chrono::minutes(1));
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_EQ(exit_code_of(**status), 0);
}

// `cancel --kill` while the worker's turn runs tears that turn down: the member is said to have
// stopped mid-turn, not between turns.
TEST_F(JudgeMemberEndings, ACancelThatTearsTheTurnDownSaysItStoppedMidTurn) {
  set_worker_turns(base::Json::parse(R"([{"sleep_ms": 600000}])"));
  write_graph({"{command: " + judge("reviewer", {{"supervisor", kComplete}}) + "}"});
  auto child = start_run();
  ASSERT_TRUE(wait_for_worker_turn(1));
  // The turn runs once control.json says so; the kill then finds its processes.
  ASSERT_TRUE(wait_until([&] {
    const auto control = read_turn_control(member_dir());
    return control && std::holds_alternative<turn::Open>(control->turn);
  }));
  EXPECT_EQ(verb({"cancel", run_id(), "pair", "--kill"}).code, 0);
  ASSERT_TRUE(wait_for_event("member-died"));
  const auto died = member_events({"member-died"});
  EXPECT_EQ(died[0].payload["cause"], "cancelled") << died[0].payload;
  EXPECT_EQ(died[0].payload["detail"], std::string(kCancelledMidTurnText)) << died[0].payload;
  auto status = child.wait_for(std::chrono::seconds(30));
  EXPECT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
}

// A stop of the run tears the worker's turn down through its driver's own stop, which reports
// the stopped turn as it ends: the member keeps that report, its lost turn what it spent and its
// `report.json` the turn's harness record, `cancelled` with what claude counted. The worker is the
// stand-in claude answering its interrupt request as claude 2.1.328 did. Before, the report the
// driver printed as it stopped was never read: the lost turn spent nothing and the member's report
// held no record of it.
TEST_F(JudgeMemberEndings, AStopKeepsWhatTheStoppedWorkerTurnSaidAndSpent) {
  base::Json stopped = base::Json::array();
  std::istringstream recorded(bridlewick::testing::read_recording(
      "claude-code/stream-json-interrupted-mid-answer.jsonl"));
  for (std::string line; std::getline(recorded, line);) {
    if (line.empty() || line.find(R"("subtype":"init")") != std::string::npos ||
        line.find(R"("type":"control_response")") != std::string::npos) {
      continue;
    }
    stopped.push_back(line);
  }
  const fs::path progress = root() / "worker.progress";
  set_worker_turns(base::Json::array({base::Json{{"peer", "claude"},
                                                 {"hold_first", true},
                                                 {"interrupt_answer", stopped},
                                                 {"exit_code", 1},
                                                 {"progress", progress.string()}}}));
  write_graph({"{command: " + judge("reviewer", {{"supervisor", kComplete}}) + "}"});
  auto child = start_run();
  // Stopped once the worker's tool has its prompt.
  ASSERT_TRUE(wait_until([&] {
    return fs::exists(progress) && read_file(progress).find("\"user\"") != std::string::npos;
  }));
  EXPECT_EQ(verb({"cancel", run_id()}).code, 0);
  ASSERT_TRUE(wait_for_event("member-died"));
  const auto completed = member_events({"turn-completed"});
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].payload["lost"]["cause"], "cancelled") << completed[0].payload;
  const base::Json spent = completed[0].payload.value("usage", base::Json::object());
  EXPECT_EQ(spent.value("input_tokens", 0), 1011) << completed[0].payload;
  EXPECT_EQ(spent.value("output_tokens", 0), 13) << completed[0].payload;
  const auto died = member_events({"member-died"});
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(died[0].payload["cause"], "cancelled") << died[0].payload;
  const auto report = base::Json::parse(read_file(member_dir() / "report.json"));
  ASSERT_TRUE(report.contains("telemetry")) << report;
  const base::Json& attribution = report["telemetry"]["attribution"];
  ASSERT_EQ(attribution.size(), 1u) << report;
  const base::Json& candidate = attribution[0]["candidates"][0];
  EXPECT_EQ(candidate["status"], "cancelled") << candidate;
  EXPECT_EQ(candidate["usage"]["input_tokens"], 1011) << candidate;
  EXPECT_EQ(report["telemetry"]["agent"]["usage"]["cost_usd"], 0.004304) << report["telemetry"];
  auto status = child.wait_for(std::chrono::minutes(1));
  EXPECT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
}

// A scheduled judge member whose conversation died has no clock left for the rest of the run:
// `trigger` of it is refused, saying how it ended (its death's cause, as member-died names it),
// and leaves no file, while another member keeps the run going.
TEST_F(JudgeMemberEndings, ATriggerOfAMemberThatHasEndedIsRefusedSayingHow) {
  // A harness member that holds the run open until the test lets it go.
  const auto gate = root() / "go-hold";
  const auto holding = root() / "holding-claude";
  write_file(holding, "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                          "' ]; do sleep 0.05; done\n"
                          "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
                          "\"result\":\"held\",\"session_id\":\"h\"}'\n");
  ASSERT_EQ(::chmod(holding.c_str(), 0755), 0);
  write_file(
      root() / "hold.toml",
      "harnesses = [\"claude-code\"]\n[harness.claude-code]\nbin = \"" + holding.string() + "\"\n");
  // The worker's tool is not logged in: its first turn fails, and the conversation dies with it.
  set_worker_turns(base::Json::parse(
      R"([{"read_stdin_lines": 1, "stderr": ["Not logged in · Please run /login"], "exit": 1}])"));
  write_graph(
      {"{command: " + judge("reviewer", {{"supervisor", kComplete}, {"judge", kPass}}) + "}"},
      "    schedule: {every: 3600, start_after: 0}\n    background: false\n"
      "  hold:\n    kind: bridlewick\n    bridlewick_config: hold.toml\n");
  auto child = start_run();
  ASSERT_TRUE(wait_for_event("member-died")) << ::testing::PrintToString(events_text());
  const std::string cause = member_events({"member-died"})[0].payload["cause"];
  EXPECT_EQ(cause, "auth");
  const auto ended = member_dir() / "ended";
  ASSERT_TRUE(wait_until([&] { return fs::exists(ended); }));
  EXPECT_EQ(read_file(ended), "died (provider-failure), cause " + cause);

  for (const std::string verb_name : {"trigger", "reset-timer"}) {
    const auto refused = verb({verb_name, run_id(), "pair"});
    EXPECT_EQ(refused.code, 2) << refused.out;
    EXPECT_EQ(refused.err,
              fmt::format("tessaloom: invalid config: member \"pair\" of run \"{}\" has ended: "
                          "died (provider-failure), cause {}; it has no clock left to {}\n",
                          run_id(), cause, verb_name == "trigger" ? "trigger" : "reset"));
  }
  EXPECT_FALSE(fs::exists(run_dir() / "signals" / "pair.trigger"));

  write_file(gate, "go");
  auto status = child.wait_for(std::chrono::minutes(1));
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_EQ(exit_code_of(**status), 1);
}

}  // namespace
}  // namespace tessaloom::testing
