// The `run` subcommand of the built program, on graphs whose members never take a turn, and the
// verbs that find the run again afterwards.
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "app/testing/adopted_run.hpp"
#include "app/testing/program_child.hpp"
#include "app/tests/run/run_test_support.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/testing/eventually.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;
using testing::exit_code_of;
using testing::read_to_end;
using testing::run_tessaloom_to_end;
using testing::start_tessaloom;

// A graph whose foreground member is deferred for an hour and one member waiting on it: nothing
// takes a turn until the run is cancelled.
constexpr const char* kDeferredGraph = R"(version: 8
name: Never Turns
members:
  watch:
    kind: bridlewick
    bridlewick_config: h.toml
    background: false
    schedule: {every: 3600, resettable: true}
  after:
    kind: bridlewick
    bridlewick_config: h.toml
    deps: [watch]
)";

const std::vector<std::string> kDeferredKinds{"graph-started", "member-started", "graph-settled"};

class RunVerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration the run takes, whose turn cannot start: the env file of its one identity
    // is missing when the turn reads it (its executable is there, so that is what fails).
    base::testing::write_file_text(dir_.path() / "h.toml",
                                   "harnesses = [\"claude-code:x\"]\n"
                                   "[harness.claude-code]\nbin = \"/bin/true\"\n"
                                   "[harness.claude-code.variant.x]\nenv_file = \"absent.env\"\n");
    base::testing::write_file_text(dir_.path() / "graph.yaml", kDeferredGraph);
  }

  base::ChildProcess start(const std::vector<std::string>& args) {
    auto child = start_tessaloom(args, runs(), dir_.path());
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }

  testing::ProgramRun run_to_end(const std::vector<std::string>& args) {
    return run_tessaloom_to_end(args, runs(), dir_.path());
  }

  // The run directory once the run has recorded itself.
  std::filesystem::path wait_for_run() {
    std::filesystem::path found;
    const bool recorded = base::testing::eventually([&] {
      std::error_code ignored;
      for (const auto& entry : std::filesystem::directory_iterator(runs(), ignored)) {
        if (std::filesystem::exists(entry.path() / "record.json")) found = entry.path();
      }
      return !found.empty();
    });
    if (!recorded) ADD_FAILURE() << "the run never recorded itself";
    return found;
  }

  // The run's events once it has written at least `count` of them.
  static std::vector<base::Json> wait_for_events(const std::filesystem::path& run_dir,
                                                 std::size_t count) {
    std::vector<base::Json> events;
    base::testing::eventually([&] {
      events = testing::read_json_lines(base::testing::read_file_text(run_dir / "events.jsonl"));
      return events.size() >= count;
    });
    return events;
  }

  // Cancels the run as an operator would, with the program's own `cancel`, once its deferred
  // member has announced itself.
  void cancel(const std::filesystem::path& run_dir) {
    wait_for_events(run_dir, 2);
    const auto cancelled = run_to_end({"cancel", run_dir.filename().string()});
    EXPECT_EQ(cancelled.code, 0) << cancelled.err;
    EXPECT_EQ(cancelled.out, run_dir.filename().string() + ": cancelled\n");
  }

  std::filesystem::path runs() const { return dir_.path() / "runs"; }

  base::testing::TempDir dir_;
};

TEST_F(RunVerbTest, EventsReachTheRunFileAndStandardOutputUntilCancelled) {
  auto run = start({"run", "graph.yaml", "--task", "t"});
  const auto run_dir = wait_for_run();
  ASSERT_FALSE(run_dir.empty());
  cancel(run_dir);
  const std::string out = read_to_end(run.stdout_pipe().get());
  EXPECT_EQ(exit_code_of(run), 0);

  const std::string events = base::testing::read_file_text(run_dir / "events.jsonl");
  EXPECT_EQ(out, events);
  const auto lines = testing::read_json_lines(events);
  EXPECT_EQ(testing::kinds_of(lines), kDeferredKinds);
  EXPECT_EQ(lines[1]["labels"]["member"], "watch");
  EXPECT_EQ(lines[1]["payload"]["start_after"], 3600);
  EXPECT_EQ(lines[2]["payload"].dump(),
            R"j({"exit_code":0,"members":{"after":"skipped (watch)"}})j");
  const auto record = base::Json::parse(base::testing::read_file_text(run_dir / "record.json"));
  EXPECT_EQ(record["exit_code"], 0);
  EXPECT_EQ(base::testing::read_file_text(run_dir / "signals" / "quiescent"), "quiescent");
}

TEST_F(RunVerbTest, TextOutputRendersTheSameEvents) {
  auto run = start({"run", "graph.yaml", "--task", "t", "--output", "text"});
  const auto run_dir = wait_for_run();
  ASSERT_FALSE(run_dir.empty());
  cancel(run_dir);
  const std::string text = read_to_end(run.stdout_pipe().get());
  EXPECT_EQ(exit_code_of(run), 0);

  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(lines[0].find(" graph-started Never Turns"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" watch member-started "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" graph-settled "), std::string::npos) << lines[2];
  EXPECT_EQ(
      testing::read_json_lines(base::testing::read_file_text(run_dir / "events.jsonl")).size(), 3u);
}

// A filter kind that no event kind fits would run the graph with nothing to show for it: refused
// before anything runs, from the option (detached or not) and from the graph, by `validate` too.
TEST_F(RunVerbTest, AFilterKindThatNoEventKindFitsIsRefusedBeforeTheRun) {
  const std::string why =
      R"(: no event kind matches `kind` "no-such-kind", so this matcher matches no event — the )"
      "kinds are `graph-started`, `member-started`, ";
  const std::string option = R"({"include":[{"kind":"no-such-kind"}]})";
  for (const bool detach : {false, true}) {
    std::vector<std::string> args = {"run", "graph.yaml", "--task", "t", "--event-filter", option};
    if (detach) args.push_back("--detach");
    const auto refused = run_to_end(args);
    EXPECT_EQ(refused.code, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with(
        "tessaloom: invalid config: `--event-filter`: include[0] {\"kind\":\"no-such-kind\"}" +
        why))
        << refused.err;
  }

  base::testing::write_file_text(
      dir_.path() / "graph.yaml",
      std::string(kDeferredGraph) +
          "events:\n  filter:\n    exclude:\n      - kind: no-such-kind\n");
  for (const auto& args : {std::vector<std::string>{"run", "graph.yaml", "--task", "t"},
                           std::vector<std::string>{"validate", "graph.yaml"}}) {
    const auto refused = run_to_end(args);
    EXPECT_EQ(refused.code, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("`events.filter`: exclude[0] {\"kind\":\"no-such-kind\"}" + why),
              std::string::npos)
        << refused.err;
  }
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(runs(), ignored) || !std::filesystem::exists(runs()));
}

TEST_F(RunVerbTest, AReaderThatGoesAwayLeavesTheRunFileComplete) {
  auto run = start({"run", "graph.yaml", "--task", "t"});
  // `| head -1`: read one line, then close the pipe.
  std::string first;
  char c = 0;
  while (::read(run.stdout_pipe().get(), &c, 1) == 1 && c != '\n') first.push_back(c);
  run.stdout_pipe().reset();
  EXPECT_NE(first.find("\"graph-started\""), std::string::npos);

  const auto run_dir = wait_for_run();
  ASSERT_FALSE(run_dir.empty());
  cancel(run_dir);
  EXPECT_EQ(exit_code_of(run), 0);
  const auto lines =
      testing::read_json_lines(base::testing::read_file_text(run_dir / "events.jsonl"));
  EXPECT_EQ(testing::kinds_of(lines), kDeferredKinds);
}

TEST_F(RunVerbTest, AMemberWhoseConfigurationTheDriverRefusesEndsUnstartable) {
  // h.toml names an env file that is missing, so the driver refuses the run before any turn.
  base::testing::write_file_text(dir_.path() / "graph.yaml",
                                 "version: 8\nname: plain\nmembers:\n  a:\n    kind: bridlewick\n"
                                 "    bridlewick_config: h.toml\n");
  const auto run = run_to_end({"run", "graph.yaml", "--task", "t"});
  EXPECT_EQ(run.code, 1) << run.err;
  const auto lines = testing::read_json_lines(run.out);
  ASSERT_EQ(testing::kinds_of(lines),
            (std::vector<std::string>{"graph-started", "member-started", "turn-started",
                                      "member-died", "graph-settled"}));
  EXPECT_EQ(lines[3]["payload"]["rule"], "unstartable");
  EXPECT_EQ(lines[3]["payload"]["cause"], "spawn");
  const std::string detail = lines[3]["payload"]["detail"];
  const std::string outcome = lines[4]["payload"]["members"]["a"];
  EXPECT_EQ(outcome, "unstartable (" + detail + ")");
}

TEST_F(RunVerbTest, TriggerAndResetTimerReachTheRunningRun) {
  auto run = start({"run", "graph.yaml", "--task", "t"});
  const auto run_dir = wait_for_run();
  ASSERT_FALSE(run_dir.empty());
  const std::string id = run_dir.filename().string();
  wait_for_events(run_dir, 2);

  const auto reset = run_to_end({"reset-timer", id, "watch"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_EQ(reset.out, id + ": watch reset\n");
  EXPECT_EQ(testing::kinds_of(wait_for_events(run_dir, 3)).back(), "cron-reset");

  // The member fires at once; without an engine in this build it ends unstartable.
  const auto trigger = run_to_end({"trigger", id, "watch"});
  EXPECT_EQ(trigger.code, 0) << trigger.err;
  EXPECT_EQ(trigger.out, id + ": watch trigger\n");
  const auto fired = testing::kinds_of(wait_for_events(run_dir, 7));
  EXPECT_EQ(
      std::vector<std::string>(fired.begin() + 3, fired.end()),
      (std::vector<std::string>{"cron-fired", "member-started", "turn-started", "member-died"}));

  // A member without a schedule has no clock that would ever take the file: refused, and none
  // is left behind.
  for (const std::string verb : {"trigger", "reset-timer"}) {
    const auto refused = run_to_end({verb, id, "after"});
    EXPECT_EQ(refused.code, 2) << verb;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              fmt::format("tessaloom: invalid config: member \"after\" of run \"{}\" has no "
                          "schedule; it has no clock to {}\n",
                          id, verb == "trigger" ? "trigger" : "reset"));
  }
  EXPECT_FALSE(std::filesystem::exists(run_dir / "signals" / "after.trigger"));
  EXPECT_FALSE(std::filesystem::exists(run_dir / "signals" / "after.reset"));

  cancel(run_dir);
  read_to_end(run.stdout_pipe().get());
  EXPECT_EQ(exit_code_of(run), 1);
  EXPECT_EQ(run_to_end({"history", id}).out, id + "\t1\tNever Turns\n");

  // Once the run has ended nothing takes a signal, and there is nothing left to cancel.
  const auto late = run_to_end({"trigger", id, "watch"});
  EXPECT_EQ(late.code, 2);
  EXPECT_EQ(late.err, fmt::format("tessaloom: invalid config: run \"{}\" has ended (exit 1); no "
                                  "clock of it is left to trigger\n",
                                  id));
  EXPECT_FALSE(std::filesystem::exists(run_dir / "signals" / "watch.trigger"));
  const auto cancelled = run_to_end({"cancel", id});
  EXPECT_EQ(cancelled.code, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out, id + ": already ended (exit 1), nothing left to cancel\n");
  const auto record = base::Json::parse(base::testing::read_file_text(run_dir / "record.json"));
  EXPECT_TRUE(record["members"]["watch"].get<std::string>().starts_with("unstartable ("));
  EXPECT_EQ(record["members"]["after"], "skipped (watch)");
}

TEST_F(RunVerbTest, DetachPrintsTheChildsRunAndTheVerbsFindItAfterwards) {
  testing::AdoptedRun detached;
  const auto detach =
      run_to_end({"run", "graph.yaml", "--task", "t", "--output", "text", "--detach"});
  ASSERT_EQ(detach.code, 0) << detach.err;
  const std::string& out = detach.out;
  ASSERT_EQ(out.find('\n'), out.size() - 1) << out;
  const auto line = base::parse_json(out);
  ASSERT_TRUE(line.has_value()) << out;
  ASSERT_EQ(line->size(), 3u) << out;
  const std::string run_id = (*line)["run_id"];
  const pid_t pid = (*line)["pid"].get<pid_t>();
  detached.adopt(pid);
  EXPECT_EQ(base::to_compact_json(*line),
            fmt::format(R"({{"run_id":"{}","events_path":"{}","pid":{}}})", run_id,
                        (runs() / run_id / "events.jsonl").string(), pid));
  // The run is the child's own: its id ends in the child's process id.
  EXPECT_TRUE(run_id.starts_with("never-turns-")) << run_id;
  EXPECT_TRUE(run_id.ends_with(fmt::format("-{}", pid))) << run_id;
  EXPECT_EQ(::kill(pid, 0), 0) << "the detached run is not running";

  // While it runs, history lists it as running.
  EXPECT_EQ(run_to_end({"history"}).out, run_id + "\trunning\tNever Turns\n");

  cancel(runs() / run_id);
  EXPECT_EQ(detached.wait(), 0);

  // The detached run streamed its events to the null device and to its own file only, as JSON
  // lines whatever --output the detaching command was given.
  const auto events =
      testing::read_json_lines(base::testing::read_file_text(runs() / run_id / "events.jsonl"));
  EXPECT_EQ(testing::kinds_of(events), kDeferredKinds);

  EXPECT_EQ(run_to_end({"history"}).out, run_id + "\t0\tNever Turns\n");
  EXPECT_EQ(run_to_end({"history", run_id}).out, run_id + "\t0\tNever Turns\n");
  const auto show = run_to_end({"history", "show", run_id});
  EXPECT_EQ(show.code, 0) << show.err;
  const std::string& shown = show.out;
  EXPECT_EQ(shown, base::testing::read_file_text(runs() / run_id / "record.json") + "\n");
  const auto record = base::Json::parse(shown);
  EXPECT_EQ(record["members"].dump(), R"j({"after":"skipped (watch)"})j");
  EXPECT_EQ(record["declared_members"].dump(), R"(["after","watch"])");
  EXPECT_EQ(record["events_path"], (runs() / run_id / "events.jsonl").string());
}

// A detached run whose claim of its directory is slow (held here, as a slow disk holds it, until
// the test lets go) is reported started with the id it told, once the wait for its record is
// over, and never as a run that did not start; it then records itself under that id.
TEST_F(RunVerbTest, ADetachedRunSlowToClaimItsDirectoryIsReportedStartedWithItsId) {
  testing::AdoptedRun detached;
  const auto release = dir_.path() / "release-claim";
  auto held = release;
  held += ".held";
  const auto detach =
      run_tessaloom_to_end({"run", "graph.yaml", "--task", "t", "--detach"}, runs(), dir_.path(),
                           {{"TESSALOOM_TEST_HOLD_CLAIM", release.string()}});
  ASSERT_EQ(detach.code, 0) << detach.err;
  EXPECT_EQ(detach.err, "");
  const auto line = base::parse_json(detach.out);
  ASSERT_TRUE(line.has_value()) << detach.out;
  const std::string run_id = (*line)["run_id"];
  const pid_t pid = (*line)["pid"].get<pid_t>();
  detached.adopt(pid);
  EXPECT_TRUE(run_id.starts_with("never-turns-") && run_id.ends_with(fmt::format("-{}", pid)))
      << run_id;
  EXPECT_EQ((*line)["events_path"], (runs() / run_id / "events.jsonl").string());
  // Reported while its claim was still held: it had recorded nothing yet.
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_FALSE(std::filesystem::exists(runs() / run_id / "record.json"));

  base::testing::write_file_text(release, "go");
  EXPECT_EQ(wait_for_run(), runs() / run_id);
  cancel(runs() / run_id);
  EXPECT_EQ(detached.wait(), 0);
}

// One member whose configuration's env file is missing, so a run that starts ends it unstartable
// at once; `extra` adds lines to the member.
std::string unstartable_graph(const std::string& extra = "") {
  return "version: 8\nname: plain\nmembers:\n  a:\n    kind: bridlewick\n"
         "    bridlewick_config: h.toml\n" +
         extra;
}

// The end of a stand-in for the agent CLI that answers its turn at once.
constexpr const char* kAnsweringStandin = R"(echo '{"type":"system","subtype":"init","session_id":"s-1"}'
echo '{"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"s-1","usage":{"input_tokens":1,"output_tokens":1}}'
)";

// A task given as a pipe (`--task-file <(printf ...)`, here a FIFO the test writes once) is read
// once by the starting process and reaches the detached run's turn as its text: the child never
// reads the drained pipe again.
TEST_F(RunVerbTest, ADetachedRunTakesItsTaskFromAPipeAsItsText) {
  const auto standin = dir_.path() / "standin";
  const auto seen = dir_.path() / "seen";
  // It keeps what it was given (its arguments and its input), then answers.
  base::testing::write_file_text(standin, "#!/bin/sh\n{ printf '%s\\n' \"$@\"; cat; } > \"$SEEN.tmp\"\n"
                                          "mv \"$SEEN.tmp\" \"$SEEN\"\n" +
                                              std::string(kAnsweringStandin));
  ::chmod(standin.c_str(), 0755);
  base::testing::write_file_text(
      dir_.path() / "h.toml",
      fmt::format("harnesses = [\"claude-code\"]\n[harness.claude-code]\nbin = \"{}\"\n",
                  standin.string()));
  base::testing::write_file_text(dir_.path() / "graph.yaml", unstartable_graph());
  const auto fifo = dir_.path() / "task.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The one writer: the pipe holds the task for one reading, then ends.
  std::thread writer([&fifo] {
    base::testing::write_file_text(fifo, "the task from a pipe");
  });

  testing::AdoptedRun detached;
  const auto detach =
      run_tessaloom_to_end({"run", "graph.yaml", "--task-file", fifo.string(), "--detach"}, runs(),
                           dir_.path(), {{"SEEN", seen.string()}});
  // A starter that never read the pipe must not leave the writer waiting for a reader.
  if (const int released = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      released >= 0) {
    ::close(released);
  }
  writer.join();
  ASSERT_EQ(detach.code, 0) << detach.err;
  const auto line = base::parse_json(detach.out);
  ASSERT_TRUE(line.has_value()) << detach.out;
  detached.adopt((*line)["pid"].get<pid_t>());
  EXPECT_EQ(detached.wait(), 0);
  EXPECT_NE(base::testing::read_file_text(seen).find("the task from a pipe"), std::string::npos)
      << base::testing::read_file_text(seen);
}

// A detached run that lives but never tells its run id (held here, stopped by SIGSTOP before it
// tells, as a run stalled in its set-up holds) is reported as still setting up, with its pid and
// an exit status of its own, once the wait is over; it is left to go on.
TEST_F(RunVerbTest, ADetachedRunThatNeverTellsItsIdIsReportedStillSettingUp) {
  testing::AdoptedRun detached;
  const auto detach = run_tessaloom_to_end(
      {"run", "graph.yaml", "--task", "t", "--detach"}, runs(), dir_.path(),
      {{"TESSALOOM_TEST_STOP_BEFORE_ID", "1"}, {"TESSALOOM_TEST_DETACH_WAIT_MS", "0"}});
  EXPECT_EQ(detach.code, 4) << detach.err;
  EXPECT_EQ(detach.out, "");
  const std::string prefix =
      "tessaloom: the detached run is still setting up 0 s after it was started and has not "
      "told its run id yet; it goes on as pid ";
  ASSERT_TRUE(detach.err.starts_with(prefix)) << detach.err;
  const std::string rest = detach.err.substr(prefix.size());
  const auto pid = base::parse_pid(rest.substr(0, rest.find(' ')));
  ASSERT_TRUE(pid.has_value()) << detach.err;
  detached.adopt(*pid);
  EXPECT_TRUE(detach.err.ends_with(fmt::format("`kill {}` ends it)\n", *pid))) << detach.err;
  // It leads a session of its own: the starter's exit orphans no group of its session with a
  // stopped member, which the kernel would hang up (here the test, a reaper in the starter's
  // session, would hide that).
  EXPECT_EQ(::getsid(*pid), *pid);
  // It is there, stopped where it was held, and has recorded nothing.
  EXPECT_TRUE(base::testing::eventually([&] {
    const auto stat = base::read_process_stat(*pid);
    return stat && stat->state == 'T';
  }));
  EXPECT_TRUE(!std::filesystem::exists(runs()) || std::filesystem::is_empty(runs()));
}

// The pid a detached run's "still setting up" line names, once it is checked to say that one
// `kill` of that pid ends it.
std::optional<pid_t> still_setting_up_pid(const std::string& err) {
  const std::string prefix = "tessaloom: the detached run is still setting up ";
  const std::string named = "it goes on as pid ";
  const auto at = err.find(named);
  if (!err.starts_with(prefix) || at == std::string::npos) return std::nullopt;
  const std::string rest = err.substr(at + named.size());
  const auto pid = base::parse_pid(rest.substr(0, rest.find(' ')));
  if (!pid || !err.ends_with(fmt::format("`kill {}` ends it)\n", *pid))) return std::nullopt;
  return pid;
}

// The bound on `run --detach` covers the whole start, the child's exec included: a child held
// before its exec (here by the test build, as an exec from a share that stopped answering holds
// it) is reported still setting up once the bound is over, and one `kill` of it ends it.
TEST_F(RunVerbTest, ADetachedRunHeldBeforeItsExecIsReportedWithinTheBound) {
  testing::AdoptedRun detached;
  const auto detach = run_tessaloom_to_end(
      {"run", "graph.yaml", "--task", "t", "--detach"}, runs(), dir_.path(),
      {{"TESSALOOM_TEST_HOLD_BEFORE_EXEC", "1"}, {"TESSALOOM_TEST_DETACH_WAIT_MS", "200"}});
  EXPECT_EQ(detach.code, 4) << detach.err;
  EXPECT_EQ(detach.out, "");
  const auto pid = still_setting_up_pid(detach.err);
  ASSERT_TRUE(pid.has_value()) << detach.err;
  detached.adopt(*pid);
  EXPECT_NE(detach.err.find("still setting up 200 ms after it was started"), std::string::npos)
      << detach.err;
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_EQ(detached.wait(), 128 + SIGTERM);
  EXPECT_TRUE(!std::filesystem::exists(runs()) || std::filesystem::is_empty(runs()));
}

// Whether the process has a handler of its own for the signal (its "SigCgt" mask says so).
bool catches(pid_t pid, int sig) {
  const std::string status =
      base::testing::read_file_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigCgt:\t");
  if (at == std::string::npos) return false;
  const std::uint64_t mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return (mask >> (sig - 1)) & 1U;
}

// A detached run that never gets as far as a run (its graph is a pipe that the starting process
// drained, and that nobody writes again) has nothing to settle: one SIGTERM, as the advice it
// printed says, ends it at once, its signals watched or not.
TEST_F(RunVerbTest, OneKillEndsADetachedRunThatHasNoRunYet) {
  const auto fifo = dir_.path() / "graph.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&fifo] { base::testing::write_file_text(fifo, kDeferredGraph); });
  testing::AdoptedRun detached;
  const auto detach =
      run_tessaloom_to_end({"run", fifo.string(), "--task", "t", "--detach"}, runs(), dir_.path(),
                           {{"TESSALOOM_TEST_DETACH_WAIT_MS", "0"}});
  // A starter that never read the pipe must not leave the writer waiting for a reader.
  if (const int released = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      released >= 0) {
    ::close(released);
  }
  writer.join();
  EXPECT_EQ(detach.code, 4) << detach.err;
  const auto pid = still_setting_up_pid(detach.err);
  ASSERT_TRUE(pid.has_value()) << detach.err;
  detached.adopt(*pid);
  // Once its signals are watched it is past every start-up step but reading its graph, where it
  // now waits for good.
  ASSERT_TRUE(base::testing::eventually([&] { return catches(*pid, SIGTERM); }))
      << "the detached run never watched its signals";
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_EQ(detached.wait(), 128 + SIGTERM);
  EXPECT_TRUE(!std::filesystem::exists(runs()) || std::filesystem::is_empty(runs()));
}

TEST_F(RunVerbTest, AWorkingDirectoryThatCannotBeUsedIsRefusedBeforeTheRunStarts) {
  base::testing::write_file_text(dir_.path() / "a-file", "not a directory\n");
  std::filesystem::create_directories(dir_.path() / "work" / "sub");
  const std::string root = dir_.path().string();
  const std::string missing = "No such file or directory (os error 2)";
  const std::string not_a_dir = "Not a directory (os error 20)";
  const auto refusal = [](const std::string& who, const std::string& given,
                          const std::string& resolved, const std::string& cause) {
    return fmt::format(
        "tessaloom: invalid config: {}: working directory \"{}\" (resolved \"{}\") cannot be "
        "used: {}\n",
        who, given, resolved, cause);
  };
  struct Case {
    std::vector<std::string> dir;  // the `--dir` arguments, if any
    std::string member_dir;        // the member's `dir`, if any
    std::string err;               // the refusal; empty when the run starts
  };
  const Case cases[] = {
      {{"--dir", "/no/such/dir"}, "", refusal("`--dir`", "/no/such/dir", "/no/such/dir", missing)},
      {{"--dir", "a-file"}, "", refusal("`--dir`", "a-file", root + "/a-file", not_a_dir)},
      // The run's own directory is the cause, not the member's below it.
      {{"--dir", "/no/such/dir"},
       "sub",
       refusal("`--dir`", "/no/such/dir", "/no/such/dir", missing)},
      {{}, "sub", refusal("member \"a\"", "sub", root + "/sub", missing)},
      {{}, "a-file", refusal("member \"a\"", "a-file", root + "/a-file", not_a_dir)},
      {{"--dir", "work"},
       "sub/../gone",
       refusal("member \"a\"", "sub/../gone", root + "/work/sub/../gone", missing)},
      {{"--dir", "work"}, "sub", ""},
      {{}, "work/sub", ""},
      {{"--dir", root + "/work"}, root + "/work/sub", ""},
  };
  for (const auto& c : cases) {
    const std::string member_dir = c.member_dir.empty() ? "" : "    dir: " + c.member_dir + "\n";
    base::testing::write_file_text(dir_.path() / "graph.yaml", unstartable_graph(member_dir));
    for (const bool detach : {false, true}) {
      if (detach && c.err.empty()) continue;  // a detached run that starts is another test's
      SCOPED_TRACE(fmt::format("--dir {} dir {}{}", c.dir.empty() ? "-" : c.dir.back(),
                               c.member_dir, detach ? " --detach" : ""));
      std::vector<std::string> args{"run", "graph.yaml", "--task", "t"};
      args.insert(args.end(), c.dir.begin(), c.dir.end());
      if (detach) args.push_back("--detach");
      std::filesystem::remove_all(runs());
      const auto run = run_to_end(args);
      if (!c.err.empty()) {
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(std::filesystem::exists(runs())) << "the refused run left a run directory";
        continue;
      }
      // The member reached its engine, which the stand-in configuration cannot start.
      EXPECT_EQ(run.code, 1) << run.err;
      EXPECT_EQ(testing::kinds_of(testing::read_json_lines(run.out)).back(), "graph-settled");
    }
  }
}

TEST_F(RunVerbTest, AMemberWhoseFilesCannotBeComposedIsRefusedBeforeTheRunExists) {
  const struct {
    std::string graph;
    std::vector<std::string> task;
    std::string err_part;  // what the refusal names
  } cases[] = {
      {unstartable_graph() + "  b:\n    kind: bridlewick\n    bridlewick_config: missing.toml\n",
       {"--task", "t"},
       "missing.toml"},
      {unstartable_graph(), {}, "no task: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.graph);
    std::filesystem::remove_all(runs());
    base::testing::write_file_text(dir_.path() / "graph.yaml", c.graph);
    std::vector<std::string> args{"run", "graph.yaml"};
    args.insert(args.end(), c.task.begin(), c.task.end());
    const auto run = run_to_end(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.err.starts_with("tessaloom: invalid config: ")) << run.err;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(runs())) << "the refused run left a run directory";
    EXPECT_EQ(run_to_end({"history"}).out, "");
  }
}

// A detached run refused after its first record (here its members' directories would pass the
// system's limit on a path's length, which the check before the start, made elsewhere, cannot
// see) is reported as refused, in the child's words, not as started.
TEST_F(RunVerbTest, ADetachedRunRefusedAfterItsFirstRecordReportsTheRefusal) {
  const std::string member = "m" + std::string(99, 'x');
  base::testing::write_file_text(dir_.path() / "graph.yaml",
                                 "version: 8\nname: plain\nmembers:\n  " + member +
                                     ":\n    kind: bridlewick\n"
                                     "    bridlewick_config: h.toml\n");
  // A run store whose path leaves room for a run's own files but not for its members'.
  std::filesystem::path store = dir_.path();
  while (store.string().size() < 3990)
    store /= std::string(std::min<std::size_t>(200, 3990 - store.string().size()), 'd');
  std::filesystem::create_directories(store);

  const auto detached =
      run_tessaloom_to_end({"run", "graph.yaml", "--task", "t", "--detach"}, store, dir_.path());
  EXPECT_EQ(detached.code, 2);
  EXPECT_EQ(detached.out, "");
  std::vector<std::filesystem::path> made;
  for (const auto& entry : std::filesystem::directory_iterator(store)) made.push_back(entry.path());
  ASSERT_EQ(made.size(), 1u) << detached.err;
  const std::string id = made[0].filename().string();
  EXPECT_EQ(detached.err,
            fmt::format("tessaloom: invalid config: the detached run {} was refused: cannot create "
                        "{}/members/{}: File name too long (os error 36)\n",
                        id, made[0].string(), member));
  const auto record = base::Json::parse(base::testing::read_file_text(made[0] / "record.json"));
  EXPECT_EQ(record["exit_code"], 2);
}

// A detached child that ends before it records its run is reported at once, in its own words,
// instead of after the whole wait for its record.
TEST_F(RunVerbTest, ADetachedChildThatEndsBeforeItsRecordSaysWhy) {
  base::testing::write_file_text(dir_.path() / "a-file", "not a directory\n");
  const auto store = dir_.path() / "a-file" / "runs";
  // Run in this process, the same refusal, with the run id of its own process.
  const auto plain = run_tessaloom_to_end({"run", "graph.yaml", "--task", "t"}, store, dir_.path());
  const std::string prefix = "tessaloom: invalid config: cannot create scratch " + store.string();
  ASSERT_TRUE(plain.err.starts_with(prefix)) << plain.err;
  const std::string cause = plain.err.substr(plain.err.rfind(": "));

  const auto detached =
      run_tessaloom_to_end({"run", "graph.yaml", "--task", "t", "--detach"}, store, dir_.path());
  EXPECT_EQ(detached.code, 2);
  EXPECT_EQ(detached.out, "");
  EXPECT_TRUE(
      detached.err.starts_with("tessaloom: invalid config: the detached run ended before "
                               "it recorded itself: cannot create scratch " +
                               store.string() + "/never-turns-"))
      << detached.err;
  EXPECT_TRUE(detached.err.ends_with(cause)) << detached.err;
}

// An events.jsonl that runs out of room (here: the run's file size limit, `ulimit -f`, which the
// program meets with SIGXFSZ ignored, so that a write past it fails as one to a full disk does)
// is told once on standard error, keeps only the whole lines it took, takes nothing more, and
// fails the run, while standard output still gets every event.
TEST_F(RunVerbTest, AnEventsFileThatRunsOutOfRoomIsToldAndFailsTheRun) {
  // A long label makes each line take about 2 KB, so the second one crosses the 3 KB limit.
  base::ChildSpec spec = testing::tessaloom_spec(
      {"run", "graph.yaml", "--task", "t", "--label", "pad=" + std::string(2000, 'x')}, runs(),
      dir_.path());
  spec.stderr_mode = base::ChildStdio::pipe;
  spec.pre_exec.push_back([] {
    // As a shell starts it: SIGXFSZ at its default, which would end the run at the first write
    // past the limit unless the program ignores it itself.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    if (::sigaction(SIGXFSZ, &fallback, nullptr) != 0) return errno;
    const rlimit limit{3000, 3000};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : errno;
  });
  auto run = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  // Standard output has the deferred member announced: the run can be cancelled.
  std::string out;
  char c = 0;
  while (std::count(out.begin(), out.end(), '\n') < 2 &&
         ::read(run->stdout_pipe().get(), &c, 1) == 1) {
    out.push_back(c);
  }
  const auto run_dir = wait_for_run();
  ASSERT_FALSE(run_dir.empty());
  const auto cancelled = run_to_end({"cancel", run_dir.filename().string()});
  EXPECT_EQ(cancelled.code, 0) << cancelled.err;
  out += read_to_end(run->stdout_pipe().get());
  const std::string err = read_to_end(run->stderr_pipe().get());
  EXPECT_EQ(exit_code_of(*run), 1);

  const auto events_path = run_dir / "events.jsonl";
  EXPECT_EQ(err,
            "tessaloom: cannot append to " + events_path.string() +
                ": File too large (os error 27); it keeps the run's first 1 event(s) and takes "
                "no more, while the output still gets every event\n");
  const auto lines = testing::read_json_lines(out);
  EXPECT_EQ(testing::kinds_of(lines), kDeferredKinds);
  EXPECT_EQ(lines.back()["payload"]["exit_code"], 1);
  EXPECT_EQ(base::testing::read_file_text(events_path), out.substr(0, out.find('\n') + 1));
  const auto record = base::Json::parse(base::testing::read_file_text(run_dir / "record.json"));
  EXPECT_EQ(record["exit_code"], 1);
  EXPECT_EQ(run_to_end({"history"}).out, run_dir.filename().string() + "\t1\tNever Turns\n");
}

// A record.json the run store will not take as the run ends (here: a folder stands in its place)
// is no configuration error: the run fails, exit 1, in the write's own words.
TEST_F(RunVerbTest, ARecordTheStoreRefusesFailsTheRunInItsOwnWords) {
  base::ChildSpec spec =
      testing::tessaloom_spec({"run", "graph.yaml", "--task", "t"}, runs(), dir_.path());
  spec.stderr_mode = base::ChildStdio::pipe;
  auto run = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  const auto run_dir = wait_for_run();
  ASSERT_FALSE(run_dir.empty());
  wait_for_events(run_dir, 2);
  std::filesystem::remove(run_dir / "record.json");
  std::filesystem::create_directories(run_dir / "record.json" / "in-the-way");
  // The run's own stop file, as `cancel` writes it (which would want the record).
  base::testing::write_file_text(run_dir / "signals" / "stop", "");
  (void)read_to_end(run->stdout_pipe().get());
  const std::string err = read_to_end(run->stderr_pipe().get());
  EXPECT_EQ(exit_code_of(*run), 1) << err;
  EXPECT_EQ(err, "tessaloom: cannot write " + (run_dir / "record.json").string() +
                     ": Is a directory (os error 21)\n");
}

TEST_F(RunVerbTest, ARunWhoseOwnerWasKilledIsAbandonedNotRunning) {
  auto run = start({"run", "graph.yaml", "--task", "t"});
  const auto run_dir = wait_for_run();
  ASSERT_FALSE(run_dir.empty());
  const std::string id = run_dir.filename().string();
  wait_for_events(run_dir, 2);
  const auto shown_status = [&] {
    const auto show = run_to_end({"history", "show", id});
    EXPECT_EQ(show.code, 0) << show.err;
    const auto value = base::Json::parse(show.out);
    EXPECT_FALSE(value.contains("exit_code"));
    return value["status"].get<std::string>();
  };
  EXPECT_EQ(run_to_end({"history"}).out, id + "\trunning\tNever Turns\n");
  EXPECT_EQ(shown_status(), "running");

  // Seen from another pid namespace, the owner's id names no process; its lock still tells.
  const auto lock_file = run_dir / "owner.lock";
  const std::string recorded = base::testing::read_file_text(lock_file);
  base::testing::write_file_text(lock_file,
                                 fmt::format("{} 5\n", std::numeric_limits<pid_t>::max()));
  EXPECT_EQ(run_to_end({"history"}).out, id + "\trunning\tNever Turns\n");
  // Still running, not abandoned: a cancel asks it. Its member skipped at its start wave has not
  // ended, as the clock of the member it depends on launches it again after each firing: the
  // cancel stops that next launch.
  EXPECT_EQ(run_to_end({"cancel", id, "after"}).out, id + ": cancelled member after\n");
  base::testing::write_file_text(lock_file, recorded);

  // Killed and not yet reaped: its zombie keeps its id, but its lock is gone with it.
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(run.pid()), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(run_to_end({"history"}).out, id + "\tabandoned\tNever Turns\n");
  EXPECT_EQ(exit_code_of(run), 128 + SIGKILL);
  EXPECT_EQ(run_to_end({"history"}).out, id + "\tabandoned\tNever Turns\n");
  EXPECT_EQ(run_to_end({"history", id}).out, id + "\tabandoned\tNever Turns\n");
  EXPECT_EQ(shown_status(), "abandoned");

  // Cancelling it says what is true: there was nothing left to cancel, and only what the run
  // left behind could still be killed.
  const auto cancelled = run_to_end({"cancel", id});
  EXPECT_EQ(cancelled.code, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out, id + ": abandoned (its owner is gone), nothing left to cancel\n");
  const auto killed = run_to_end({"cancel", id, "watch", "--kill"});
  EXPECT_EQ(killed.code, 0) << killed.err;
  EXPECT_EQ(killed.out, id + ": abandoned (its owner is gone), nothing left to cancel for member "
                             "watch, 0 process(es) signalled\n");
  EXPECT_EQ(run_to_end({"history"}).out, id + "\tabandoned\tNever Turns\n");
}

}  // namespace
}  // namespace tessaloom
