// `run` of the built program ended by SIGINT or SIGTERM while its harness members are in their
// turns: the members' process trees are stopped with it, even those that ignore SIGTERM. A run
// whose end cannot be recorded stops what its members left running all the same.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/scratch/scratch_process.hpp"
#include "app/testing/adopted_run.hpp"
#include "app/testing/program_child.hpp"
#include "app/tests/run/run_test_support.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/process_table.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/stop_words.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two members in their turns at once and one waiting on the first.
constexpr const char* kStubbornGraph = R"(version: 8
name: Stubborn
members:
  a:
    kind: bridlewick
    bridlewick_config: h.toml
  b:
    kind: bridlewick
    bridlewick_config: h.toml
  after:
    kind: bridlewick
    bridlewick_config: h.toml
    deps: [a]
)";

// A stand-in for the agent CLI that will not stop when asked: it and the grandchild it starts
// ignore SIGTERM, and it waits for the grandchild, which sleeps far past any test. The
// grandchild's id is left in STANDIN_PIDS, one file per turn.
constexpr const char* kStubbornHarness = R"(#!/bin/sh
trap '' TERM
sleep 300 &
echo "$!" > "$STANDIN_PIDS/$$.tmp" && mv "$STANDIN_PIDS/$$.tmp" "$STANDIN_PIDS/$$"
wait
)";

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool process_ended(pid_t pid) {
  const auto stat = base::testing::read_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class RunSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::testing::write_file_text(dir_.path() / "h.toml", "harnesses = [\"claude-code\"]\n");
    base::testing::write_file_text(dir_.path() / "graph.yaml", kStubbornGraph);
    base::testing::write_file_text(dir_.path() / "bin" / "claude", kStubbornHarness);
    ::chmod((dir_.path() / "bin" / "claude").c_str(), 0755);
    fs::create_directory(pids());
  }

  base::ChildSpec spec(const std::vector<std::string>& args) const {
    const char* inherited = std::getenv("PATH");
    base::ChildSpec spec = testing::tessaloom_spec(
        args, runs(), dir_.path(),
        {{"PATH", (dir_.path() / "bin").string() + ":" + (inherited ? inherited : "/usr/bin:/bin")},
         {"STANDIN_PIDS", pids().string()}});
    spec.stdout_mode = base::ChildStdio::null;
    spec.stderr_mode = base::ChildStdio::inherit;
    return spec;
  }

  // The grandchildren of the two members' turns, once both have started.
  std::vector<pid_t> wait_for_grandchildren() const {
    std::vector<pid_t> found;
    base::testing::eventually([&] {
      found.clear();
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(pids(), ignored)) {
        if (entry.path().extension() == ".tmp") continue;
        found.push_back(std::stoi(base::testing::read_file_text(entry.path())));
      }
      return found.size() >= 2;
    });
    EXPECT_EQ(found.size(), 2u) << "the members' turns never started";
    return found;
  }

  // The id of the first tool that left its id under STANDIN_PIDS, once one has; 0 when none did.
  pid_t wait_for_tool() const {
    pid_t tool = 0;
    base::testing::eventually([&] {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(pids(), ignored)) {
        if (entry.path().extension() == ".tmp") continue;
        if (const auto id = base::parse_pid(entry.path().filename().string())) tool = *id;
      }
      return tool != 0;
    });
    return tool;
  }

  fs::path run_dir() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(runs(), ignored)) return entry.path();
    ADD_FAILURE() << "no run directory";
    return {};
  }

  // Nothing the run started is left: no marked process, and the grandchildren have ended.
  void expect_nothing_left(const fs::path& run, const std::vector<pid_t>& grandchildren) const {
    EXPECT_EQ(find_scratch_processes(scratch_dir_text(run)), std::vector<ScratchProcess>{});
    for (const pid_t pid : grandchildren) {
      const bool ended = base::testing::eventually([pid] { return process_ended(pid); });
      EXPECT_TRUE(ended) << "grandchild " << pid << " still runs";
      if (!ended) ::kill(pid, SIGKILL);
    }
  }

  // The run settled: every member that ran has its ending, graph-settled closes the stream, and
  // graph-settled, the record and `history` all state the status the process ended with.
  void expect_settled(const fs::path& run, int code) const {
    auto events = testing::read_json_lines(base::testing::read_file_text(run / "events.jsonl"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "graph-settled");
    std::set<std::string> ended;
    for (auto& event : events) {
      const std::string kind = event["kind"];
      if (kind == "member-died" || kind == "member-settled") {
        ended.insert(event["labels"]["member"].get<std::string>());
      }
    }
    EXPECT_EQ(ended, (std::set<std::string>{"a", "b"}));
    auto& members = events.back()["payload"]["members"];
    EXPECT_EQ(members["after"], "skipped (a)");
    EXPECT_EQ(events.back()["payload"]["exit_code"], code);
    auto record = base::Json::parse(base::testing::read_file_text(run / "record.json"));
    EXPECT_TRUE(record["finished_ms"].is_number()) << record;
    EXPECT_EQ(record["exit_code"], code) << record;
    const auto history = testing::run_tessaloom_to_end({"history"}, runs(), dir_.path());
    EXPECT_EQ(history.out, fmt::format("{}\t{}\tStubborn\n", run.filename().string(), code));
  }

  fs::path runs() const { return dir_.path() / "runs"; }
  fs::path pids() const { return dir_.path() / "pids"; }

  base::testing::TempDir dir_;
};

TEST_F(RunSignalTest, OneSignalStopsEveryMemberSettlesTheRunAndExitsWithItsStatus) {
  const struct {
    int signal_number;
    int code;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_number);
    fs::remove_all(runs());
    fs::remove_all(pids());
    fs::create_directory(pids());
    auto child = base::ChildProcess::spawn(spec({"run", "graph.yaml", "--task", "t"}));
    ASSERT_TRUE(child.has_value()) << child.error().text;
    const auto grandchildren = wait_for_grandchildren();
    ASSERT_EQ(::kill(child->pid(), c.signal_number), 0);
    auto status = child->wait_for(30s);
    ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
    EXPECT_EQ(testing::exit_code_of(**status), c.code);
    const auto run = run_dir();
    expect_settled(run, c.code);
    expect_nothing_left(run, grandchildren);
  }
}

// A second signal while the members are being stopped (their stubborn tools still inside the
// driver's grace) ends the process at once with the first signal's status, and still leaves no
// process of the run behind.
TEST_F(RunSignalTest, ASecondSignalKillsTheMembersGroupsAndExitsAtOnce) {
  auto child = base::ChildProcess::spawn(spec({"run", "graph.yaml", "--task", "t"}));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  const auto grandchildren = wait_for_grandchildren();
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  // The second once the first is being acted on: the run's stop file is there.
  const auto stop_file = run_dir() / "signals" / "stop";
  for (int i = 0; i < 30000 && !fs::exists(stop_file); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fs::exists(stop_file));
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = child->wait_for(30s);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_EQ(testing::exit_code_of(**status), 130);
  expect_nothing_left(run_dir(), grandchildren);
}

TEST_F(RunSignalTest, ADetachedRunEndedWithSigtermStopsItsMembersAndSettles) {
  testing::AdoptedRun detached;
  base::ChildSpec detaching = spec({"run", "graph.yaml", "--task", "t", "--detach"});
  detaching.stdout_mode = base::ChildStdio::pipe;
  detaching.stderr_mode = base::ChildStdio::pipe;
  auto detach = base::run_captured(std::move(detaching), std::nullopt, 30s);
  ASSERT_TRUE(detach.has_value()) << detach.error().text;
  ASSERT_TRUE(detach->status.exited_with(0)) << detach->stderr_bytes;
  const auto line = base::parse_json(detach->stdout_bytes);
  ASSERT_TRUE(line.has_value()) << detach->stdout_bytes;
  const pid_t pid = (*line)["pid"].get<pid_t>();
  detached.adopt(pid);
  const auto grandchildren = wait_for_grandchildren();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(detached.wait(30s), 143);
  const auto run = run_dir();
  expect_settled(run, 143);
  expect_nothing_left(run, grandchildren);
}

// A stand-in whose turn leaves a process behind in a session of its own, out of reach of
// whatever ends the turn's process group, and ends its turn once STANDIN_PIDS holds "go". The
// left process's id goes to STANDIN_PIDS/left.
constexpr const char* kLeavingHarness = R"(#!/bin/sh
setsid sleep 300 </dev/null >/dev/null 2>&1 &
echo "$!" > "$STANDIN_PIDS/left.tmp" && mv "$STANDIN_PIDS/left.tmp" "$STANDIN_PIDS/left"
i=0
while [ ! -e "$STANDIN_PIDS/go" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
)";

TEST_F(RunSignalTest, ARunThatCannotRecordItsEndStillStopsWhatItsMembersLeftRunning) {
  base::testing::write_file_text(dir_.path() / "graph.yaml",
                                 "version: 8\nname: Leaving\nmembers:\n  a:\n    kind: bridlewick\n"
                                 "    bridlewick_config: h.toml\n");
  base::testing::write_file_text(dir_.path() / "bin" / "claude", kLeavingHarness);
  base::ChildSpec run_spec = spec({"run", "graph.yaml", "--task", "t"});
  run_spec.stderr_mode = base::ChildStdio::pipe;
  auto child = base::ChildProcess::spawn(run_spec);
  ASSERT_TRUE(child.has_value()) << child.error().text;

  const auto left_file = pids() / "left";
  for (int i = 0; i < 3000 && !fs::exists(left_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(left_file)) << "the member's turn never started";
  const pid_t left = std::stoi(base::testing::read_file_text(left_file));
  const auto run = run_dir();
  // Only the run's own last step can end it: it carries the run's mark and nothing else stops it.
  bool marked = false;
  for (const auto& process : find_scratch_processes(scratch_dir_text(run))) {
    marked = marked || process.pid == left;
  }
  EXPECT_TRUE(marked) << "the left process does not carry the run's mark";

  // The run directory goes while the run is live, so its end cannot be recorded. A file the run
  // writes meanwhile can make one removal fall short.
  std::error_code ec;
  for (int i = 0; i < 100 && fs::exists(run); ++i) fs::remove_all(run, ec);
  ASSERT_FALSE(fs::exists(run));
  base::testing::write_file_text(pids() / "go", "go");

  auto status = child->wait_for(60s);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_EQ(testing::exit_code_of(**status), 1);
  // The member's report and the run's record both had nowhere to go, and each is said; so is the
  // left process, when the run's end is what stops it (the driver keeps what a turn that ended
  // well left running until then).
  std::string err = testing::read_to_end(child->stderr_pipe().get());
  // Nor can the member's record of its tool's group be kept: said once, when it is first refused
  // (while the tool runs, or as its turn ends).
  const std::string unrecorded = fmt::format(
      "tessaloom: warning: member \"a\": cannot write {}: {}; should this run be killed, "
      "`tessaloom cancel RUN --kill` and `tessaloom sweep` may not reach what its tool leaves in "
      "its process group\n",
      (run / "members" / "a" / "tool-group").string(), base::os_error_text(ENOENT));
  const std::size_t said = err.find(unrecorded);
  ASSERT_NE(said, std::string::npos) << err;
  err.erase(said, unrecorded.size());
  EXPECT_EQ(err.find(unrecorded), std::string::npos) << err;
  const std::string lost_report =
      fmt::format("tessaloom: cannot write {}: {}; the member's report is lost, so the run fails\n",
                  (run / "members" / "a" / "report.json").string(), base::os_error_text(ENOENT));
  const std::string lost_record =
      fmt::format("tessaloom: cannot write {}: {}\n", (run / "record.json").string(),
                  base::os_error_text(ENOENT));
  const std::string stopped = fmt::format(
      "tessaloom: the run's end stopped {} (`sleep 300`), which its members had left running\n",
      left);
  // The driver names what the turn left running as it leaves it so.
  const std::string kept = fmt::format(
      "bridlewick: warning: `claude` ended its turn and left 1 process running, which bridlewick "
      "leaves running (they hold no session): {} (`sleep 300`)\n",
      left);
  EXPECT_TRUE(err == kept + lost_report + lost_record ||
              err == kept + lost_report + stopped + lost_record ||
              err == kept + lost_report + lost_record + stopped)
      << err;
  expect_nothing_left(run, {left});
}

// A stand-in for the agent CLI that cleans up when asked to stop, as a real one stops the tools
// it started: on SIGTERM it takes two seconds, then leaves STANDIN_PIDS/cleaned-<pid> and exits.
// Its own id is left in STANDIN_PIDS once it runs.
constexpr const char* kCleaningHarness = R"(#!/bin/sh
trap 'sleep 2; echo done > "$STANDIN_PIDS/cleaned-$$"; exit 0' TERM
sleep 300 &
echo "$$" > "$STANDIN_PIDS/$$.tmp" && mv "$STANDIN_PIDS/$$.tmp" "$STANDIN_PIDS/$$"
wait
)";

constexpr const char* kOneMemberGraph =
    "version: 8\nname: Stubborn\nmembers:\n  a:\n    kind: bridlewick\n"
    "    bridlewick_config: h.toml\n";

// Ctrl-C reaches the member's turn through the driver's own stop: the tool has the driver's grace
// to clean up, its clean-up ends, and its report and the member's death both say it was
// cancelled, in words that are true (never a crash, never another process's signal).
TEST_F(RunSignalTest, CtrlCGivesTheToolItsCleanUpGraceAndSaysItWasCancelled) {
  base::testing::write_file_text(dir_.path() / "graph.yaml", kOneMemberGraph);
  base::testing::write_file_text(dir_.path() / "bin" / "claude", kCleaningHarness);
  base::ChildSpec run_spec = spec({"run", "graph.yaml", "--task", "t"});
  run_spec.stderr_mode = base::ChildStdio::pipe;
  auto child = base::ChildProcess::spawn(run_spec);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  pid_t tool = 0;
  ASSERT_TRUE(base::testing::eventually([&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(pids(), ignored)) {
      if (entry.path().extension() == ".tmp") continue;
      tool = std::stoi(entry.path().filename().string());
    }
    return tool != 0;
  })) << "the member's turn never started";

  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_EQ(testing::exit_code_of(**status), 130);
  EXPECT_TRUE(fs::exists(pids() / fmt::format("cleaned-{}", tool)))
      << "the tool's clean-up did not finish";
  // Nothing was left for the run's own bound or its end to kill.
  const std::string err = testing::read_to_end(child->stderr_pipe().get());
  EXPECT_EQ(err.find("were killed"), std::string::npos) << err;
  EXPECT_EQ(err.find("the run's end"), std::string::npos) << err;

  const auto run = run_dir();
  auto events = testing::read_json_lines(base::testing::read_file_text(run / "events.jsonl"));
  std::optional<base::Json> died;
  for (auto& event : events) {
    if (event["kind"] == "member-died") died = event["payload"];
  }
  ASSERT_TRUE(died.has_value());
  EXPECT_EQ((*died)["cause"], "cancelled") << *died;
  const auto report =
      base::Json::parse(base::testing::read_file_text(run / "members" / "a" / "report.json"));
  ASSERT_FALSE(report["results"].empty()) << report;
  const auto& result = report["results"][0];
  EXPECT_EQ(result["status"], "cancelled") << result;
  const std::string error = result.value("error", "");
  EXPECT_NE(base::testing::without_start_race(error).find(
                "was cancelled: bridlewick asked it to stop (SIGTERM) and it ended within "
                "the 5 s it was given"),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find("another process's signal"), std::string::npos) << error;
  expect_nothing_left(run, {tool});
}

// Member `a` cleans up as kCleaningHarness does; every other member answers at once, and
// `later` leaves STANDIN_PIDS/later-started when its turn starts.
constexpr const char* kCleaningOrAnsweringHarness = R"(#!/bin/sh
case "$TESSALOOM_SCRATCH_DIR" in
*/members/a)
  trap 'sleep 2; echo done > "$STANDIN_PIDS/cleaned-$$"; exit 0' TERM
  sleep 300 &
  echo "$$" > "$STANDIN_PIDS/$$.tmp" && mv "$STANDIN_PIDS/$$.tmp" "$STANDIN_PIDS/$$"
  wait
  ;;
*/members/later)
  echo started > "$STANDIN_PIDS/later-started"
  ;;
esac
echo '{"type":"system","subtype":"init","session_id":"s-1"}'
echo '{"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"s-1","usage":{"input_tokens":1,"output_tokens":1}}'
)";

// `cancel --kill` of a run whose store will not take the stop file (here a file stands where the
// run's signals folder should be) stops the run through its own process, as SIGTERM would: the
// tool gets its clean-up, no later wave starts a turn, and the member is cancelled.
TEST_F(RunSignalTest, CancelKillStopsTheRunThroughItsProcessWhenTheStopFileCannotBeWritten) {
  base::testing::write_file_text(dir_.path() / "graph.yaml",
                                 "version: 8\nname: Refused\nmembers:\n"
                                 "  a:\n    kind: bridlewick\n    bridlewick_config: h.toml\n"
                                 "  c:\n    kind: bridlewick\n    bridlewick_config: h.toml\n"
                                 "  later:\n    kind: bridlewick\n    bridlewick_config: h.toml\n"
                                 "    deps: [c]\n");
  base::testing::write_file_text(dir_.path() / "bin" / "claude", kCleaningOrAnsweringHarness);
  auto child = base::ChildProcess::spawn(spec({"run", "graph.yaml", "--task", "t"}));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  const pid_t tool = wait_for_tool();
  ASSERT_NE(tool, 0) << "the member's turn never started";
  const auto run = run_dir();
  // `c` has settled, so `later` waits only for the first wave's end to start.
  ASSERT_TRUE(base::testing::eventually([&] {
    return base::testing::read_file_text(run / "events.jsonl").find("\"member-settled\"") !=
           std::string::npos;
  })) << "member c never settled";
  const auto signals = run / "signals";
  fs::remove_all(signals);
  base::testing::write_file_text(signals, "not a folder");

  const auto cancelled =
      testing::run_tessaloom_to_end({"cancel", run.filename().string(), "--kill"}, runs());
  EXPECT_EQ(cancelled.code, 0) << cancelled.err;
  EXPECT_EQ(cancelled.err, "");
  EXPECT_TRUE(cancelled.out.starts_with(
      fmt::format("{}: cancelled (cannot create {}: ", run.filename().string(), signals.string())))
      << cancelled.out;
  EXPECT_NE(cancelled.out.find(fmt::format("; its process {} was sent SIGTERM instead and has "
                                           "ended), 0 process(es) signalled\n",
                                           child->pid())),
            std::string::npos)
      << cancelled.out;
  EXPECT_TRUE(fs::exists(pids() / fmt::format("cleaned-{}", tool)))
      << "the tool was not given its clean-up";
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_EQ(testing::exit_code_of(**status), 143);
  EXPECT_FALSE(fs::exists(pids() / "later-started")) << "a later wave started a turn";

  std::map<std::string, base::Json> died;
  for (auto& event :
       testing::read_json_lines(base::testing::read_file_text(run / "events.jsonl"))) {
    if (event["kind"] == "member-died") {
      died[event["labels"]["member"].get<std::string>()] = event["payload"];
    }
    EXPECT_FALSE(event["kind"] == "turn-started" && event["labels"]["member"] == "later") << event;
  }
  ASSERT_TRUE(died.contains("a"));
  EXPECT_EQ(died["a"]["cause"], "cancelled") << died["a"];
  ASSERT_TRUE(died.contains("later"));
  EXPECT_EQ(died["later"]["cause"], "cancelled") << died["later"];
  expect_nothing_left(run, {tool});
}

// The member's events of one kind, in order.
std::vector<base::Json> member_events(const fs::path& run, std::string_view kind,
                                      std::string_view member) {
  std::vector<base::Json> found;
  for (auto& event :
       testing::read_json_lines(base::testing::read_file_text(run / "events.jsonl"))) {
    if (event["kind"] == kind && event["labels"]["member"] == member) found.push_back(event);
  }
  return found;
}

// `cancel RUN MEMBER --kill` of a run whose store will not take the member's stop file stops the
// member through the run's own process before it ends the member's processes: the tool has its
// clean-up and the member dies cancelled, not as a turn whose tool something else killed, while
// the rest of the run goes on; the verb still fails, as the stop is not recorded.
TEST_F(RunSignalTest, CancelKillOfAMemberWhoseStopFileIsRefusedEndsItCancelled) {
  base::testing::write_file_text(dir_.path() / "graph.yaml",
                                 "version: 8\nname: Refused\nmembers:\n"
                                 "  a:\n    kind: bridlewick\n    bridlewick_config: h.toml\n"
                                 "  c:\n    kind: bridlewick\n    bridlewick_config: h.toml\n");
  base::testing::write_file_text(dir_.path() / "bin" / "claude", kCleaningOrAnsweringHarness);
  auto child = base::ChildProcess::spawn(spec({"run", "graph.yaml", "--task", "t"}));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  const pid_t tool = wait_for_tool();
  ASSERT_NE(tool, 0) << "the member's turn never started";
  const auto run = run_dir();
  const auto signals = run / "signals";
  fs::remove_all(signals);
  base::testing::write_file_text(signals, "not a folder");

  const auto cancelled =
      testing::run_tessaloom_to_end({"cancel", run.filename().string(), "a", "--kill"}, runs());
  EXPECT_EQ(cancelled.code, 1) << cancelled.err;
  EXPECT_EQ(cancelled.out, "");
  EXPECT_EQ(cancelled.err,
            fmt::format("tessaloom: cannot create {}: Not a directory (os error 20); the stop is "
                        "not recorded, but member a was stopped through the run's process {}, and "
                        "the processes started under member a were ended all the same: 0 "
                        "process(es) signalled\n",
                        signals.string(), child->pid()));
  EXPECT_TRUE(fs::exists(pids() / fmt::format("cleaned-{}", tool)))
      << "the tool was not given its clean-up";
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_EQ(testing::exit_code_of(**status), 1);

  const auto died = member_events(run, "member-died", "a");
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(died[0]["payload"]["cause"], "cancelled") << died[0];
  EXPECT_EQ(member_events(run, "member-settled", "c").size(), 1u);
  expect_nothing_left(run, {tool});
}

// A timeout is a stop like any other: the tool that outlasts its turn's deadline gets SIGTERM
// and the same grace to clean up as under Ctrl-C, not a kill a moment later, and its error says
// that it ended within it.
TEST_F(RunSignalTest, ATimeoutGivesTheToolItsCleanUpGrace) {
  base::testing::write_file_text(dir_.path() / "h.toml",
                                 "harnesses = [\"claude-code\"]\ntimeout = 3\n");
  base::testing::write_file_text(dir_.path() / "graph.yaml", kOneMemberGraph);
  base::testing::write_file_text(dir_.path() / "bin" / "claude", kCleaningHarness);
  auto child = base::ChildProcess::spawn(spec({"run", "graph.yaml", "--task", "t"}));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_EQ(testing::exit_code_of(**status), 1);

  pid_t tool = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(pids(), ignored)) {
    if (const auto id = base::parse_pid(entry.path().filename().string())) tool = *id;
  }
  ASSERT_NE(tool, 0) << "the member's turn never started";
  EXPECT_TRUE(fs::exists(pids() / fmt::format("cleaned-{}", tool)))
      << "the tool's clean-up did not finish";
  const auto run = run_dir();
  const auto died = member_events(run, "member-died", "a");
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(died[0]["payload"]["cause"], "timeout") << died[0];
  const auto report =
      base::Json::parse(base::testing::read_file_text(run / "members" / "a" / "report.json"));
  ASSERT_FALSE(report["results"].empty()) << report;
  EXPECT_EQ(report["results"][0]["status"], "timeout");
  const std::string error = report["results"][0].value("error", "");
  EXPECT_NE(error.find("`claude` exceeded the 3s timeout and was stopped: bridlewick asked it to "
                       "stop (SIGTERM) and it ended within the 5 s it was given"),
            std::string::npos)
      << error;
  expect_nothing_left(run, {tool});
}

// A pre-turn command that traps SIGTERM is stopped as a tool is: Ctrl-C gives it the same grace,
// its clean-up finishes, nothing is left for the stop's bound to kill, and since the turn never
// started, no turn-started is said for it.
TEST_F(RunSignalTest, CtrlCGivesAPreTurnCommandItsCleanUpGraceAndStartsNoTurn) {
  base::testing::write_file_text(
      dir_.path() / "graph.yaml",
      "version: 8\nname: Prepared\nmembers:\n  a:\n    kind: bridlewick\n"
      "    bridlewick_config: h.toml\n    pre_turn:\n      - command: [prepare]\n"
      "        timeout: 300\n");
  base::testing::write_file_text(dir_.path() / "bin" / "prepare", R"(#!/bin/sh
trap 'sleep 1; echo done > "$STANDIN_PIDS/prepared-cleaned"; exit 0' TERM
sleep 300 &
echo "$$" > "$STANDIN_PIDS/prepare.tmp" && mv "$STANDIN_PIDS/prepare.tmp" "$STANDIN_PIDS/prepare"
wait
)");
  ::chmod((dir_.path() / "bin" / "prepare").c_str(), 0755);
  // The tool would say it started; it never should.
  base::testing::write_file_text(dir_.path() / "bin" / "claude",
                                 "#!/bin/sh\necho started > \"$STANDIN_PIDS/tool-started\"\n");
  base::ChildSpec run_spec = spec({"run", "graph.yaml", "--task", "t"});
  run_spec.stderr_mode = base::ChildStdio::pipe;
  auto child = base::ChildProcess::spawn(run_spec);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  ASSERT_TRUE(base::testing::eventually([&] { return fs::exists(pids() / "prepare"); }))
      << "the pre-turn command never started";
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_EQ(testing::exit_code_of(**status), 130);
  EXPECT_TRUE(fs::exists(pids() / "prepared-cleaned")) << "the command's clean-up did not finish";
  EXPECT_FALSE(fs::exists(pids() / "tool-started"));
  const std::string err = testing::read_to_end(child->stderr_pipe().get());
  EXPECT_EQ(err.find("were killed"), std::string::npos) << err;

  const auto run = run_dir();
  EXPECT_TRUE(member_events(run, "turn-started", "a").empty());
  const auto views = member_events(run, "pre-turn-context", "a");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["payload"]["outcome"], "cancelled") << views[0];
  const auto died = member_events(run, "member-died", "a");
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(died[0]["payload"]["cause"], "cancelled") << died[0];
  EXPECT_NE(died[0]["payload"]["detail"].get<std::string>().find(
                "asked to stop while its pre_turn commands ran; its turn did not start"),
            std::string::npos)
      << died[0];
  expect_nothing_left(run, {});
}

// A stand-in that cleans up when asked to stop, saying first that it runs ("started-<pid>", once
// its clean-up is set up) and, once its clean-up is done, "cleaned-<pid>".
constexpr const char* kQuickCleaningHarness = R"(#!/bin/sh
trap 'sleep 0.2; echo done > "$STANDIN_PIDS/cleaned-$$"; exit 0' TERM
echo "$$" > "$STANDIN_PIDS/$$.tmp" && mv "$STANDIN_PIDS/$$.tmp" "$STANDIN_PIDS/started-$$"
sleep 300 &
wait
)";

// How many files of the folder start with `prefix`.
std::size_t files_starting(const fs::path& dir, std::string_view prefix) {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    count += entry.path().filename().string().starts_with(prefix) ? 1 : 0;
  }
  return count;
}

// One Ctrl-C (SIGINT to the run's process group, as a terminal sends it) whenever it lands while
// twenty members start their tools settles the run: graph-settled with 130, every member ended
// cancelled (none refused as a spawn failure), and every tool that started had its clean-up.
// Before, a child between its fork and its exec ran the run's own handler and counted as a
// second signal, which ended the run at once and killed the tools mid-clean-up.
TEST_F(RunSignalTest, OneCtrlCDuringStartUpSettlesTheRunAndEveryStartedToolCleansUp) {
  std::string graph = "version: 8\nname: Many\nmembers:\n";
  constexpr int kMembers = 20;
  for (int i = 0; i < kMembers; ++i) {
    graph += fmt::format("  m{}:\n    kind: bridlewick\n    bridlewick_config: h.toml\n", i);
  }
  base::testing::write_file_text(dir_.path() / "graph.yaml", graph);
  base::testing::write_file_text(dir_.path() / "bin" / "claude", kQuickCleaningHarness);
  // Where the signal lands, by what has happened first: so many members started, or so many tools.
  const struct {
    std::string_view after;
    std::size_t count;
  } points[] = {
      {"member-started", 1}, {"member-started", 12}, {"tool", 1}, {"tool", 8}, {"tool", 20}};
  for (const auto& point : points) {
    SCOPED_TRACE(fmt::format("after {} {}", point.count, point.after));
    fs::remove_all(runs());
    fs::remove_all(pids());
    fs::create_directory(pids());
    base::ChildSpec run_spec = spec({"run", "graph.yaml", "--task", "t"});
    run_spec.stderr_mode = base::ChildStdio::pipe;
    auto child = base::ChildProcess::spawn(run_spec);
    ASSERT_TRUE(child.has_value()) << child.error().text;
    ASSERT_TRUE(base::testing::eventually([&] {
      if (point.after == "tool") return files_starting(pids(), "started-") >= point.count;
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(runs(), ignored)) {
        const std::string events = base::testing::read_file_text(entry.path() / "events.jsonl");
        std::size_t seen = 0;
        for (std::size_t at = events.find("\"member-started\""); at != std::string::npos;
             at = events.find("\"member-started\"", at + 1)) {
          ++seen;
        }
        if (seen >= point.count) return true;
      }
      return false;
    })) << "the run never got there";
    // The run leads its own group, as a shell's job does.
    ASSERT_EQ(::kill(-child->pid(), SIGINT), 0);
    const std::string err = testing::read_to_end(child->stderr_pipe().get());
    auto status = child->wait_for(60s);
    ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
    EXPECT_EQ(testing::exit_code_of(**status), 130) << err;
    EXPECT_EQ(err.find("were killed"), std::string::npos) << err;

    const auto run = run_dir();
    auto events = testing::read_json_lines(base::testing::read_file_text(run / "events.jsonl"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "graph-settled") << "the run was abandoned";
    EXPECT_EQ(events.back()["payload"]["exit_code"], 130);
    std::size_t died = 0;
    for (auto& event : events) {
      if (event["kind"] != "member-died") continue;
      ++died;
      EXPECT_EQ(event["payload"]["cause"], "cancelled") << event;
      EXPECT_EQ(event.dump().find("spawn"), std::string::npos) << event;
    }
    EXPECT_EQ(died, static_cast<std::size_t>(kMembers));
    for (int i = 0; i < kMembers; ++i) {
      const std::string report =
          base::testing::read_file_text(run / "members" / fmt::format("m{}", i) / "report.json");
      EXPECT_EQ(report.find("spawn-error"), std::string::npos) << report;
    }
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(pids(), ignored)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("started-")) continue;
      EXPECT_TRUE(fs::exists(pids() / ("cleaned-" + name.substr(8))))
          << "the clean-up of tool " << name.substr(8) << " was cut";
    }
    expect_nothing_left(run, {});
  }
}

}  // namespace
}  // namespace tessaloom
