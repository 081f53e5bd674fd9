// Harness members inside a whole run: the coordinator's phases, the member files and the engine
// together, with the driver scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "app/harness/harness_engine.hpp"
#include "app/run/run_graph.hpp"
#include "app/testing/memory_writer.hpp"
#include "app/testing/test_files.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

// Runs the graph.yaml of `dir` (its runs under runs/) with harness members on `options`, the
// run's events into `output`; the run's exit code.
auto run_harness_graph(const testing::TempDir& dir, HarnessEngineOptions options,
                       const std::shared_ptr<std::string>& output) {
  // Only the harness engine is set, which is enough because the graphs in this file have members
  // of kind bridlewick alone.
  MemberEngines engines;
  engines.harness = std::make_shared<HarnessMemberEngine>(std::move(options));
  RunInputs inputs;
  inputs.graph = (dir.path() / "graph.yaml").string();
  inputs.runs_dir = dir.path() / "runs";
  inputs.harness_program = "bridlewick";
  // The run's task goes to a member whose graph entry sets none. In the pair graph below `a` is
  // asked this text, while `b` is asked its own.
  inputs.task = "the run's task";
  // The writer shares the string behind `output`, so the caller keeps its own pointer to it and
  // reads the events once the run has returned.
  return run_graph(inputs, std::make_unique<testing::MemoryWriter>(output), EnvSnapshot{}, nullptr,
                   engines);
}

// Two members share one configuration and differ in what they are asked, and `b` waits for `a`.
// The scripted driver keeps each request, so the test can compare the run's event order, the
// prompts and the files left in the run's folder.
TEST(HarnessMembersInARun, EachTurnRunsInDependencyOrderWithItsOwnRequest) {
  testing::TempDir dir;
  // The trailing TOML comment matters: it would be lost if the configuration were parsed and
  // written out again, so the comparison at the end shows that the member's file holds the same
  // text.
  testing::write_file(dir.path() / "h.toml", "harnesses = [\"claude-code\"]  # the chain\n");
  testing::write_file(dir.path() / "graph.yaml",
                      "version: 8\nname: pair\nmembers:\n"
                      "  a:\n    kind: bridlewick\n    bridlewick_config: h.toml\n"
                      "    pre_turn:\n      - command: [echo, hello]\n"
                      "  b:\n    kind: bridlewick\n    bridlewick_config: h.toml\n"
                      "    task: b's own\n    deps: [a]\n");
  // The driver's callback holds these by reference, so they must outlive the run. The lock keeps
  // `requests` whole whichever thread a turn runs on.
  std::mutex mutex;
  std::vector<bridlewick::RunRequest> requests;
  HarnessEngineOptions options;
  options.run_driver = [&](bridlewick::RunRequest request, bridlewick::RunContext context,
                           base::SpawnHook*) -> bridlewick::DriverResult<bridlewick::RunOutcome> {
    // One event per turn goes through the member's own sink. It is what appears as the single
    // `turn-activity` of each member in the list below.
    bridlewick::ActionEvent event;
    event.kind = "tool_call";
    event.name = "Read";
    context.event_sink->on_event("claude-code", event);
    // The lock is taken after the sink has answered, so it is not held while the member handles
    // the event.
    std::lock_guard lock(mutex);
    requests.push_back(request);
    // An outcome with no results and no error still counts as a completed turn: both members
    // settle and the run exits 0.
    return bridlewick::RunOutcome{};
  };
  auto output = std::make_shared<std::string>();
  auto code = run_harness_graph(dir, std::move(options), output);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);

  std::vector<std::string> kinds;
  std::istringstream lines(*output);
  // Each line of the output is one JSON envelope. Events of the run itself carry no member label,
  // so they get an empty name, as in `graph-started:`.
  for (std::string line; std::getline(lines, line);) {
    const auto envelope = base::Json::parse(line);
    kinds.push_back(envelope["kind"].get<std::string>() + ":" +
                    envelope["labels"].value("member", std::string()));
  }
  // The whole list is compared, so an extra, missing or moved event fails. `b` starts only after
  // `a` has settled, and only `a`, which has a `pre_turn` command, has a `pre-turn-context`.
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "graph-started:", "member-started:a", "pre-turn-context:a", "turn-started:a",
                       "turn-activity:a", "turn-completed:a", "member-settled:a",
                       "member-started:b", "turn-started:b", "turn-activity:b", "turn-completed:b",
                       "member-settled:b", "graph-settled:"}));
  ASSERT_EQ(requests.size(), 2u);
  // The command's output comes before the task, in a view named `echo` after the command's first
  // word. The dependency makes `requests[0]` the request of `a`.
  EXPECT_EQ(requests[0].prompts.front(),
            "<pre-turn-context>\n<view name=\"echo\">\nhello\n</view>\n</pre-turn-context>\n\n"
            "the run's task");
  EXPECT_EQ(requests[1].prompts.front(), "b's own");
  // The request's file is <run>/members/b/bridlewick.toml, so three steps up lead to the run's
  // folder.
  const auto run_dir = requests[1].config_files.front().parent_path().parent_path().parent_path();
  EXPECT_TRUE(std::filesystem::exists(run_dir / "members" / "a" / "report.json"));
  EXPECT_EQ(testing::read_file(requests[0].config_files.front()),
            "harnesses = [\"claude-code\"]  # the chain\n");
}

// A scheduled member's every firing keeps its answer: the n-th under firings/<n>/report.json,
// which no later firing rewrites, named by that firing's member-settled; report.json holds the
// latest. Each turn asks for the next firing by a trigger, and the fifth stops the run.
TEST(HarnessMembersInARun, EveryFiringOfAScheduledMemberKeepsItsOwnReport) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "h.toml", "harnesses = [\"claude-code\"]\n");
  // `start_after: 0` makes the first firing due at once, and an hour between firings keeps the
  // clock from adding one during the test. The later firings come from the trigger files.
  testing::write_file(dir.path() / "graph.yaml",
                      "version: 8\nname: clock\nmembers:\n"
                      "  tick:\n    kind: bridlewick\n    bridlewick_config: h.toml\n"
                      "    schedule: {every: 3600, start_after: 0}\n    background: false\n");
  constexpr int kFirings = 5;
  std::mutex mutex;
  int calls = 0;
  HarnessEngineOptions options;
  options.run_driver = [&](bridlewick::RunRequest request, bridlewick::RunContext,
                           base::SpawnHook*) -> bridlewick::DriverResult<bridlewick::RunOutcome> {
    std::lock_guard lock(mutex);
    // Counting starts at 1 to match the folder names, so the number in the answer can be compared
    // with the <n> of its report's path.
    const int firing = ++calls;
    // <run>/members/tick/bridlewick.toml
    const auto run_dir = request.config_files.front().parent_path().parent_path().parent_path();
    // Firings 1 to 4 leave `tick.trigger` and the fifth leaves `stop`. The file is empty, as its
    // name is the signal. It is written before the turn returns, so the fifth answer must be kept
    // even though the stop has already been asked for.
    testing::write_file(run_dir / "signals" / (firing < kFirings ? "tick.trigger" : "stop"), "");
    bridlewick::RunOutcome outcome;
    bridlewick::RunResult result;
    result.harness = result.harness_id = "claude-code";
    result.exit_code = 0;
    result.text = "answer of firing " + std::to_string(firing);
    outcome.report.results.push_back(std::move(result));
    return outcome;
  };
  auto output = std::make_shared<std::string>();
  ASSERT_TRUE(run_harness_graph(dir, std::move(options), output).has_value());
  ASSERT_EQ(calls, kFirings) << *output;

  // Paths are gathered in the order the firings settled, so `named[n - 1]` belongs to the n-th
  // firing.
  std::vector<std::string> named;
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    const auto envelope = base::Json::parse(line);
    if (envelope["kind"] == "member-settled") {
      named.push_back(envelope["payload"]["report_path"].get<std::string>());
    }
  }
  ASSERT_EQ(named.size(), static_cast<std::size_t>(kFirings)) << *output;
  for (int firing = 1; firing <= kFirings; ++firing) {
    SCOPED_TRACE(firing);
    // For firing 3, `named[2]` must end in firings/3/report.json and hold "answer of firing 3".
    // The files are read after the whole run, so a report rewritten by a later firing would show
    // here.
    const std::filesystem::path path = named[firing - 1];
    EXPECT_EQ(path.parent_path().filename(), std::to_string(firing));
    EXPECT_EQ(path.parent_path().parent_path().filename(), "firings");
    const auto report = base::Json::parse(testing::read_file(path));
    EXPECT_EQ(report["results"][0]["text"], "answer of firing " + std::to_string(firing));
  }
  // From <member>/firings/1/report.json, three steps up lead to the member's folder.
  const auto member_dir =
      std::filesystem::path(named.front()).parent_path().parent_path().parent_path();
  EXPECT_EQ(base::Json::parse(testing::read_file(member_dir / "report.json"))["results"][0]["text"],
            "answer of firing 5");
}

// A member that depends on a scheduled member is launched again after each firing, and every
// launch keeps its answer: the n-th under launches/<n>/report.json, named by that launch's
// member-settled; report.json holds the latest. Each launch of the dependent asks for the next
// firing by a trigger, and the third stops the run, so the order is the graph's own.
TEST(HarnessMembersInARun, EveryLaunchOfARelaunchedMemberKeepsItsOwnReport) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "h.toml", "harnesses = [\"claude-code\"]\n");
  // Only `tick` has a schedule. `after` has none and runs again solely because the member it
  // depends on has fired again.
  testing::write_file(dir.path() / "graph.yaml",
                      "version: 8\nname: clock\nmembers:\n"
                      "  tick:\n    kind: bridlewick\n    bridlewick_config: h.toml\n"
                      "    schedule: {every: 3600, start_after: 0}\n    background: false\n"
                      "  after:\n    kind: bridlewick\n    bridlewick_config: h.toml\n"
                      "    deps: [tick]\n");
  constexpr int kLaunches = 3;
  std::mutex mutex;
  // Both members come through the same callback, so launches of `after` and firings of `tick` are
  // counted apart.
  int launches = 0;
  int firings = 0;
  HarnessEngineOptions options;
  options.run_driver = [&](bridlewick::RunRequest request, bridlewick::RunContext,
                           base::SpawnHook*) -> bridlewick::DriverResult<bridlewick::RunOutcome> {
    std::lock_guard lock(mutex);
    // <run>/members/<member>/bridlewick.toml
    const auto member_dir = request.config_files.front().parent_path();
    const auto run_dir = member_dir.parent_path().parent_path();
    bridlewick::RunOutcome outcome;
    bridlewick::RunResult result;
    result.harness = result.harness_id = "claude-code";
    result.exit_code = 0;
    // The folder holding the configuration is named after the member, which tells whose turn this
    // is.
    if (member_dir.filename() == "after") {
      const int launch = ++launches;
      // Only the dependent writes signals: launches 1 and 2 ask for another firing and launch 3
      // stops the run. A firing is thus requested only once the launch that followed the previous
      // one is under way, so no two firings can fall together and share a launch.
      testing::write_file(run_dir / "signals" / (launch < kLaunches ? "tick.trigger" : "stop"), "");
      result.text = "answer of launch " + std::to_string(launch);
    } else {
      result.text = "answer of firing " + std::to_string(++firings);
    }
    outcome.report.results.push_back(std::move(result));
    return outcome;
  };
  auto output = std::make_shared<std::string>();
  ASSERT_TRUE(run_harness_graph(dir, std::move(options), output).has_value());
  ASSERT_EQ(launches, kLaunches) << *output;

  std::vector<std::string> named;
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    const auto envelope = base::Json::parse(line);
    // `tick` settles after its firings too, so its events are left out to keep `named[n - 1]` the
    // n-th launch of `after`.
    if (envelope["kind"] == "member-settled" && envelope["labels"]["member"] == "after") {
      named.push_back(envelope["payload"]["report_path"].get<std::string>());
    }
  }
  ASSERT_EQ(named.size(), static_cast<std::size_t>(kLaunches)) << *output;
  for (int launch = 1; launch <= kLaunches; ++launch) {
    SCOPED_TRACE(launch);
    // Launch 2, for example, must be named by launches/2/report.json and hold "answer of launch
    // 2".
    const std::filesystem::path path = named[launch - 1];
    EXPECT_EQ(path.parent_path().filename(), std::to_string(launch));
    EXPECT_EQ(path.parent_path().parent_path().filename(), "launches");
    const auto report = base::Json::parse(testing::read_file(path));
    EXPECT_EQ(report["results"][0]["text"], "answer of launch " + std::to_string(launch));
  }
  // This is the folder of `after`; its parent is the members folder, from which the reports of
  // `tick` are reached below.
  const auto member_dir =
      std::filesystem::path(named.front()).parent_path().parent_path().parent_path();
  EXPECT_EQ(base::Json::parse(testing::read_file(member_dir / "report.json"))["results"][0]["text"],
            "answer of launch 3");
  // The scheduled member's own reports stay under firings/, as before.
  EXPECT_TRUE(std::filesystem::exists(member_dir.parent_path() / "tick" / "firings" / "3" /
                                      "report.json"));
}

}  // namespace
}  // namespace tessaloom
