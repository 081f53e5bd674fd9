#include "app/run/run_graph.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "app/runstore/member_outcome.hpp"
#include "app/testing/fake_member_engine.hpp"
#include "app/tests/run/run_test_support.hpp"
#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/refused_inotify.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnd;
using testing::FakeMemberEngine;
using testing::FakeRun;

// One run of a graph under fake engines, with everything it left behind.
struct RunOutcome {
  AppResult<std::uint32_t> exit_code = 0u;
  std::string output;
  std::filesystem::path run_dir;
  std::vector<base::Json> events;
  base::Json record;
  std::chrono::milliseconds took{0};
};

class RunGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::testing::write_file_text(dir_.path() / "h.toml", "harnesses = [\"claude-code\"]\n");
  }

  // The inputs of a run of the graph `yaml`, written as graph.yaml.
  RunInputs inputs_for(const std::string& yaml) {
    const auto graph = dir_.path() / "graph.yaml";
    base::testing::write_file_text(graph, yaml);
    RunInputs inputs;
    inputs.graph = graph.string();
    inputs.runs_dir = dir_.path() / "runs";
    inputs.harness_program = "bridlewick";
    inputs.task = "test task";
    return inputs;
  }

  // Runs the graph `yaml`; `on_recorded` sees the run directory before graph-started.
  RunOutcome run(const std::string& yaml,
                 std::function<void(const std::filesystem::path&)> on_recorded = nullptr,
                 std::optional<MemberEngines> engines = std::nullopt) {
    RunInputs inputs = inputs_for(yaml);
    inputs.labels = labels_;
    inputs.event_filter = filter_;
    auto output = std::make_shared<std::string>();
    RunOutcome result;
    int hooks = 0;
    const auto started = std::chrono::steady_clock::now();
    result.exit_code = run_graph(
        inputs, std::make_unique<testing::MemoryWriter>(output), env_,
        [&](const std::string& run_id) {
          ++hooks;
          result.run_dir = inputs.runs_dir / run_id;
          EXPECT_EQ(base::testing::read_file_text(result.run_dir / "events.jsonl"), "");
          if (on_recorded) on_recorded(result.run_dir);
        },
        engines ? *engines : testing::fake_engines(fake_));
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    result.output = *output;
    if (!result.run_dir.empty()) {
      EXPECT_EQ(hooks, 1);
      result.events =
          testing::read_json_lines(base::testing::read_file_text(result.run_dir / "events.jsonl"));
      result.record =
          base::Json::parse(base::testing::read_file_text(result.run_dir / "record.json"));
    }
    return result;
  }

  // One step of an operator's script: once `member` has started `runs` times and `linger` more
  // has passed, the signal file `file` is written into the run's signals directory.
  struct Later {
    std::string member;
    int runs;
    std::string file;
    std::chrono::milliseconds linger{0};
  };

  // A hook that writes the signal files `now` before the run starts, then plays `later` step by
  // step on a thread of its own.
  std::function<void(const std::filesystem::path&)> signals(std::vector<std::string> now,
                                                            std::vector<Later> later) {
    return [this, now, later](const std::filesystem::path& run_dir) {
      for (const auto& file : now) write_signal(run_dir, file);
      std::thread([fake = fake_, run_dir, later] {
        for (const auto& step : later) {
          fake->wait_started(step.member, step.runs, base::testing::kHangBound);
          std::this_thread::sleep_for(step.linger);
          write_signal(run_dir, step.file);
        }
      }).detach();
    };
  }

  // "stop", "a.stop", "a.trigger": the file holds the word after its last dot.
  static void write_signal(const std::filesystem::path& run_dir, const std::string& file) {
    base::testing::write_file_text(run_dir / "signals" / file, file.substr(file.rfind('.') + 1));
  }

  std::vector<std::string> kinds_for(const RunOutcome& run, const std::string& member) {
    std::vector<std::string> kinds;
    for (const auto& e : run.events) {
      if (e["labels"].value("member", "") == member) kinds.push_back(e["kind"]);
    }
    return kinds;
  }

  base::testing::TempDir dir_;
  EnvSnapshot env_;
  std::shared_ptr<FakeMemberEngine> fake_ = std::make_shared<FakeMemberEngine>();
  std::vector<std::pair<std::string, std::string>> labels_;
  std::optional<Filter> filter_;
};

std::string member(const std::string& name, const std::string& extra = "") {
  return fmt::format("  {}:\n    kind: bridlewick\n    bridlewick_config: h.toml\n{}", name, extra);
}

TEST_F(RunGraphTest, OneMemberRunsFromGraphStartedToGraphSettled) {
  labels_ = {{"team", "a"}, {"env", "ci"}, {"team", "b"}};
  auto run = this->run("version: 8\nname: Demo Run\nmembers:\n" + member("a"));
  ASSERT_TRUE(run.exit_code.has_value()) << fmt_app_error(run.exit_code.error());
  EXPECT_EQ(*run.exit_code, 0u);
  EXPECT_EQ(testing::kinds_of(run.events),
            (std::vector<std::string>{"graph-started", "member-started", "turn-message",
                                      "member-settled", "graph-settled"}));
  // The output saw exactly what events.jsonl holds, numbered from 1.
  EXPECT_EQ(run.output, base::testing::read_file_text(run.run_dir / "events.jsonl"));
  for (std::size_t i = 0; i < run.events.size(); ++i) EXPECT_EQ(run.events[i]["seq"], i + 1);

  const auto& started = run.events[0];
  EXPECT_EQ(started["payload"]["name"], "Demo Run");
  EXPECT_EQ(started["payload"]["dir"], ".");
  EXPECT_EQ(started["labels"].dump(), fmt::format(R"({{"run_id":"{}","team":"b","env":"ci"}})",
                                                  run.run_dir.filename().string()));
  EXPECT_TRUE(run.run_dir.filename().string().starts_with("demo-run-"));
  const auto& member_started = run.events[1];
  EXPECT_EQ(member_started["labels"]["member"], "a");
  EXPECT_EQ(member_started["labels"]["team"], "b");
  EXPECT_EQ(member_started["payload"]["runner"], "library");
  EXPECT_EQ(member_started["payload"]["engine"], "bridlewick");
  EXPECT_FALSE(member_started["payload"].contains("start_after"));
  EXPECT_EQ(run.events[3]["artifacts"][0]["id"], "report-" + run.run_dir.filename().string());
  EXPECT_EQ(run.events[4]["payload"].dump(), R"({"exit_code":0,"members":{"a":"settled"}})");

  EXPECT_EQ(base::testing::read_file_text(run.run_dir / "signals" / "quiescent"), "quiescent");
  EXPECT_TRUE(std::filesystem::exists(run.run_dir / "members" / "a" / "report.json"));
  EXPECT_EQ(run.record["exit_code"], 0);
  EXPECT_EQ(run.record["members"].dump(), R"({"a":"settled"})");
  EXPECT_EQ(run.record["declared_members"].dump(), R"(["a"])");
  EXPECT_TRUE(run.record.contains("finished_ms"));
  EXPECT_FALSE(run.record["refs"].empty());
}

TEST_F(RunGraphTest, AnyOutcomeOtherThanSettledMakesTheExitCodeOne) {
  const std::vector<std::pair<FakeRun, std::string>> cases = {
      {FakeRun{.end = FakeEnd::Incomplete}, "incomplete"},
      {FakeRun{.end = FakeEnd::Died, .rule = LivenessRule::Activity}, "died (activity)"},
      {FakeRun{.end = FakeEnd::Unstartable, .text = "no (luck)"}, "unstartable (no (luck))"},
  };
  for (const auto& [step, text] : cases) {
    fake_->script("a", {step});
    auto run = this->run("version: 8\nname: demo\nmembers:\n" + member("a"));
    ASSERT_TRUE(run.exit_code.has_value());
    EXPECT_EQ(*run.exit_code, 1u) << text;
    EXPECT_EQ(run.record["members"]["a"], text);
    EXPECT_EQ(run.events.back()["payload"]["members"]["a"], text);
  }
}

// A member's report.json the disk will not take (here: a folder stands where it must go) is said
// on standard error and fails the run, as a lost events.jsonl line does; member-settled still
// tells how the member ended, and points to no report.
TEST_F(RunGraphTest, AReportThatCannotBeWrittenIsToldAndFailsTheRun) {
  ::testing::internal::CaptureStderr();
  auto run = this->run(
      "version: 8\nname: demo\nmembers:\n" + member("a"), [](const std::filesystem::path& run_dir) {
        std::filesystem::create_directories(run_dir / "members" / "a" / "report.json" / "taken");
      });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run.exit_code.has_value()) << fmt_app_error(run.exit_code.error());
  EXPECT_EQ(*run.exit_code, 1u);
  const auto report = run.run_dir / "members" / "a" / "report.json";
  EXPECT_TRUE(err.starts_with("tessaloom: cannot write " + report.string() + ": ")) << err;
  EXPECT_TRUE(err.ends_with("; the member's report is lost, so the run fails\n")) << err;
  ASSERT_EQ(testing::kinds_of(run.events).at(3), "member-settled");
  EXPECT_TRUE(run.events[3]["payload"]["report_path"].is_null());
  EXPECT_EQ(run.record["members"]["a"], "settled");
  EXPECT_EQ(run.record["exit_code"], 1);
  EXPECT_EQ(run.events.back()["payload"]["exit_code"], 1);
}

TEST_F(RunGraphTest, MembersBehindAFailedDependencyAreSkippedAndNeverStarted) {
  fake_->script("build", {FakeRun{.end = FakeEnd::Died}});
  auto run = this->run("version: 8\nname: demo\nmembers:\n" + member("build") +
                       member("lint", "    deps: [build]\n") +
                       member("ship", "    deps: [lint, other]\n") + member("other"));
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 1u);
  EXPECT_EQ(run.record["members"].dump(),
            R"j({"build":"died (heartbeat)","lint":"skipped (build)","other":"settled",)j"
            R"j("ship":"skipped (lint)"})j");
  EXPECT_EQ(fake_->runs("lint"), 0);
  EXPECT_EQ(fake_->runs("ship"), 0);
  EXPECT_TRUE(kinds_for(run, "lint").empty());
  EXPECT_TRUE(std::filesystem::exists(run.run_dir / "signals" / "quiescent"));
}

TEST_F(RunGraphTest, ASkipAloneDoesNotFailTheRun) {
  // `later` waits on a deferred member, so it is skipped at start; the deferred member is stopped
  // before it ever fires.
  auto run = this->run("version: 8\nname: demo\nmembers:\n" +
                           member("tick", "    background: false\n    schedule: {every: 60}\n") +
                           member("later", "    deps: [tick]\n"),
                       [](const std::filesystem::path& run_dir) {
                         base::testing::write_file_text(run_dir / "signals" / "stop", "stop");
                       });
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 0u);
  EXPECT_EQ(run.record["members"].dump(), R"j({"later":"skipped (tick)"})j");
  EXPECT_EQ(fake_->runs("tick"), 0);
  const auto tick_kinds = kinds_for(run, "tick");
  ASSERT_EQ(tick_kinds, std::vector<std::string>{"member-started"});
  EXPECT_EQ(run.events[1]["payload"]["start_after"], 60);
}

TEST_F(RunGraphTest, QuiescenceEndsTheClocksAtOnce) {
  fake_->script("work", {FakeRun{.sleep = 200ms}});
  auto run = this->run("version: 8\nname: demo\nmembers:\n" + member("work") +
                       member("tick", "    schedule: {start_after: 600, every: 600}\n"));
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 0u);
  EXPECT_EQ(fake_->runs("tick"), 0);
  EXPECT_EQ(run.record["members"].dump(), R"({"work":"settled"})");
  // The background clock stopped the moment `work` released the run, not at its first firing
  // ten minutes on; only waiting for that passes the bound.
  EXPECT_LT(run.took, base::testing::kHangBound);
  EXPECT_TRUE(std::filesystem::exists(run.run_dir / "signals" / "quiescent"));
}

TEST_F(RunGraphTest, AScheduledMemberFiresEveryPeriodAfterItsLastRunUntilStopped) {
  auto run = this->run(
      "version: 8\nname: demo\nmembers:\n" +
          member("tick", "    background: false\n    schedule: {start_after: 0, every: 1}\n"),
      signals({}, {{"tick", 2, "tick.stop"}}));
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 0u);
  // start_after 0: the first turn comes with the initial wave, the clock's first firing `every`
  // later, so two runs take about one second.
  EXPECT_EQ(fake_->runs("tick"), 2);
  EXPECT_EQ(
      kinds_for(run, "tick"),
      (std::vector<std::string>{"member-started", "turn-message", "member-settled", "cron-fired",
                                "member-started", "turn-message", "member-settled"}));
  EXPECT_GE(run.took, 1000ms);
  EXPECT_EQ(run.record["members"]["tick"], "settled");
}

TEST_F(RunGraphTest, TriggerFiresAtOnceAndASettledFiringLaunchesDependents) {
  auto run = this->run("version: 8\nname: demo\nmembers:\n" +
                           member("src", "    background: false\n    schedule: {every: 3600}\n") +
                           member("dep", "    deps: [src]\n"),
                       signals({"src.trigger"}, {{"dep", 1, "stop"}}));
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 0u);
  EXPECT_LT(run.took, base::testing::kHangBound);  // far below the hour-long period
  EXPECT_FALSE(std::filesystem::exists(run.run_dir / "signals" / "src.trigger"));
  // dep was skipped at start; its run after src settled replaced the skip.
  EXPECT_EQ(run.record["members"].dump(), R"({"dep":"settled","src":"settled"})");
  EXPECT_EQ(kinds_for(run, "src").front(), "member-started");
  EXPECT_EQ(kinds_for(run, "src")[1], "cron-fired");
}

TEST_F(RunGraphTest, AFiringThatDoesNotSettleLaunchesNoDependents) {
  fake_->script("src", {FakeRun{.end = FakeEnd::Incomplete}});
  auto run = this->run("version: 8\nname: demo\nmembers:\n" +
                           member("src", "    background: false\n    schedule: {every: 60}\n") +
                           member("dep", "    deps: [src]\n"),
                       signals({"src.trigger"}, {{"src", 1, "stop", 250ms}}));
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 1u);
  EXPECT_EQ(fake_->runs("dep"), 0);
  EXPECT_EQ(run.record["members"].dump(), R"j({"dep":"skipped (src)","src":"incomplete"})j");
}

// An engine that holds the member named `held` until it is let go, and runs every other member
// as the fake does.
class HeldEngine final : public MemberEngine {
 public:
  HeldEngine(std::shared_ptr<FakeMemberEngine> fake, std::string held)
      : fake_(std::move(fake)), held_(std::move(held)) {}

  EngineOutcome run(const MemberLaunch& launch, const EventEmitter& emitter,
                    const WatchdogTimeouts& timeouts,
                    const std::filesystem::path& member_dir) override {
    if (member_dir.filename() == held_) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, base::testing::kHangBound, [this] { return gone_; });
    }
    return fake_->run(launch, emitter, timeouts, member_dir);
  }

  // Waits until the held member's run has begun; false on timeout.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, base::testing::kHangBound, [this] { return entered_; });
  }

  void let_go() {
    {
      const std::lock_guard lock(mutex_);
      gone_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::shared_ptr<FakeMemberEngine> fake_;
  std::string held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool gone_ = false;
};

// A member launched again after each firing of the scheduled member it depends on has not ended
// while that member's clock may launch it again: neither its skip at its start wave nor the end
// of a launch is recorded as its end, so `cancel` of it between launches still stops the next
// one. Once the clock is gone, its latest launch's end is recorded, while the rest of the run
// still runs. Before, its skip was recorded as its end, so `cancel` said it had ended and wrote
// no stop file though the next firing launched it, and once the clock was gone nothing said it
// had ended, so `cancel` said it stopped a member that could not run again.
TEST_F(RunGraphTest, AMemberLaunchedAfterFiringsHasEndedOnceNoClockLaunchesIt) {
  auto held = std::make_shared<HeldEngine>(fake_, "hold");
  std::vector<std::string> seen;  // the dependent's `ended` file at each step, or "none"
  std::thread script;
  auto run = this->run(
      "version: 8\nname: demo\nmembers:\n" +
          member("src", "    schedule: {every: 3600}\n") + member("dep", "    deps: [src]\n") +
          member("first") + member("hold", "    deps: [first]\n"),
      [&](const std::filesystem::path& run_dir) {
        script = std::thread([&, run_dir] {
          const auto ended = [&] {
            return read_member_ended(run_dir / "members" / "dep").value_or("none");
          };
          const auto settled_launches = [&] {
            int count = 0;
            for (const auto& line : testing::read_json_lines(
                     base::testing::read_file_text(run_dir / "events.jsonl"))) {
              if (line["kind"] == "member-settled" && line["labels"]["member"] == "dep") ++count;
            }
            return count;
          };
          // `dep` was skipped at its start wave, which `hold` shares.
          EXPECT_TRUE(held->wait_entered());
          seen.push_back(ended());
          write_signal(run_dir, "src.trigger");
          EXPECT_TRUE(base::testing::eventually([&] { return settled_launches() == 1; }));
          seen.push_back(ended());
          // The clock goes: nothing launches `dep` again.
          write_signal(run_dir, "src.stop");
          EXPECT_TRUE(base::testing::eventually([&] { return ended() != "none"; }));
          seen.push_back(ended());
          held->let_go();
        });
      },
      MemberEngines{held, held});
  script.join();
  ASSERT_TRUE(run.exit_code.has_value()) << fmt_app_error(run.exit_code.error());
  EXPECT_EQ(seen, (std::vector<std::string>{"none", "none", "settled"}));
  EXPECT_EQ(fake_->runs("dep"), 1);
  EXPECT_EQ(run.record["members"]["dep"], "settled");
}

TEST_F(RunGraphTest, ATriggerWrittenWhileTheEngineRunsFiresRightAfterTheRun) {
  fake_->script("src", {FakeRun{.sleep = 300ms}});
  auto run = this->run("version: 8\nname: demo\nmembers:\n" +
                           member("src", "    background: false\n    schedule: {every: 3600}\n"),
                       signals({"src.trigger"}, {{"src", 1, "src.trigger"}, {"src", 2, "stop"}}));
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(fake_->runs("src"), 2);
  EXPECT_LT(run.took, base::testing::kHangBound);
  EXPECT_EQ(kinds_for(run, "src"),
            (std::vector<std::string>{"member-started", "cron-fired", "member-started",
                                      "turn-message", "member-settled", "cron-fired",
                                      "member-started", "turn-message", "member-settled"}));
}

TEST_F(RunGraphTest, ASignalFileWrittenWhileTheSchedulerSleepsIsActedOn) {
  // The member's first turn is an hour away, so nothing but the trigger file can start it. With
  // inotify nothing ticks at all: the file itself wakes the scheduler. Without it (inotify
  // refused, or the signals directory removed and made again by a verb) the scheduler looks
  // every 100 ms.
  const base::InotifyOpener no_inotify = base::testing::refused_inotify();
  struct Case {
    const char* name;
    InotifyOpener open_inotify;
    bool remake_signals_dir;
  };
  const Case cases[] = {
      {"inotify", nullptr, false},
      {"no inotify", no_inotify, false},
      {"signals directory made again", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeMemberEngine>();
    MemberEngines engines = testing::fake_engines(fake_);
    engines.open_inotify = c.open_inotify;
    bool started = false;
    std::thread operator_thread;
    auto run = this->run(
        "version: 8\nname: demo\nmembers:\n" +
            member("src", "    background: false\n    schedule: {every: 3600}\n"),
        [&](const std::filesystem::path& run_dir) {
          operator_thread = std::thread([&, run_dir, fake = fake_] {
            std::this_thread::sleep_for(300ms);  // the scheduler is asleep by now
            if (c.remake_signals_dir) {
              std::filesystem::remove_all(run_dir / "signals");
              std::this_thread::sleep_for(100ms);
              std::filesystem::create_directories(run_dir / "signals");
            }
            write_signal(run_dir, "src.trigger");
            started = fake->wait_started("src", 1, base::testing::kHangBound);
            write_signal(run_dir, "stop");
          });
        },
        engines);
    if (operator_thread.joinable()) operator_thread.join();
    ASSERT_TRUE(run.exit_code.has_value());
    EXPECT_EQ(*run.exit_code, 0u);
    EXPECT_TRUE(started) << "the trigger file was not acted on";
    EXPECT_EQ(fake_->runs("src"), 1);
    EXPECT_EQ(kinds_for(run, "src"),
              (std::vector<std::string>{"member-started", "cron-fired", "member-started",
                                        "turn-message", "member-settled"}));
    EXPECT_FALSE(std::filesystem::exists(run.run_dir / "signals" / "src.trigger"));
    EXPECT_EQ(run.record["members"].dump(), R"({"src":"settled"})");
  }
}

TEST_F(RunGraphTest, AResetIsTakenBeforeATriggerOfTheSameTick) {
  auto run = this->run(
      "version: 8\nname: demo\nmembers:\n" +
          member("r", "    background: false\n    schedule: {every: 60, resettable: true}\n"),
      signals({"r.reset", "r.trigger"}, {{"r", 1, "stop"}}));
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(kinds_for(run, "r"),
            (std::vector<std::string>{"member-started", "cron-reset", "cron-fired",
                                      "member-started", "turn-message", "member-settled"}));
}

TEST_F(RunGraphTest, AResetRestartsAResettableClockOnly) {
  auto run = this->run(
      "version: 8\nname: demo\nmembers:\n" +
          member("r", "    background: false\n    schedule: {every: 60, resettable: true}\n") +
          member("n", "    background: false\n    schedule: {every: 60}\n"),
      [&](const std::filesystem::path& run_dir) {
        base::testing::write_file_text(run_dir / "signals" / "r.reset", "reset");
        base::testing::write_file_text(run_dir / "signals" / "n.reset", "reset");
        std::thread([run_dir] {
          while (std::filesystem::exists(run_dir / "signals" / "r.reset")) {
            std::this_thread::sleep_for(10ms);
          }
          std::this_thread::sleep_for(150ms);
          base::testing::write_file_text(run_dir / "signals" / "stop", "stop");
        }).detach();
      });
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(kinds_for(run, "r"), (std::vector<std::string>{"member-started", "cron-reset"}));
  EXPECT_EQ(kinds_for(run, "n"), (std::vector<std::string>{"member-started"}));
  EXPECT_TRUE(std::filesystem::exists(run.run_dir / "signals" / "n.reset"));
  EXPECT_EQ(fake_->runs("r") + fake_->runs("n"), 0);
}

TEST_F(RunGraphTest, AMemberNeverRunsTwiceAtOnce) {
  // Every firing of `a` or `b` that settles launches `both` again; with `both` still running
  // from the first launch, the second must wait for it rather than start beside it.
  fake_->script("both", {FakeRun{.sleep = 400ms}});
  auto run = this->run(
      "version: 8\nname: demo\nmembers:\n" +
          member("a", "    background: false\n    schedule: {every: 60}\n") +
          member("b", "    background: false\n    schedule: {every: 60}\n") +
          member("both", "    deps: [a, b]\n"),
      signals({"a.trigger", "b.trigger"}, {{"both", 1, "a.trigger"}, {"both", 2, "stop"}}));
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_GE(fake_->runs("both"), 2);
  EXPECT_EQ(fake_->max_concurrent("both"), 1);
  EXPECT_EQ(run.record["members"]["both"], "settled");
}

TEST_F(RunGraphTest, BeforeVersionFourAScheduleWithoutStartAfterRunsWithItsWave) {
  // Version 3: the scheduled member is prompt and a background member, so nothing holds the run
  // open; it takes its turn with the wave and its clock ends at once.
  auto run = this->run("version: 3\nname: demo\nmembers:\n" +
                       member("tick", "    schedule: {every: 3600}\n"));
  ASSERT_TRUE(run.exit_code.has_value()) << fmt_app_error(run.exit_code.error());
  EXPECT_EQ(*run.exit_code, 0u);
  EXPECT_EQ(fake_->runs("tick"), 1);
  EXPECT_FALSE(run.events[1]["payload"].contains("start_after"));
  EXPECT_LT(run.took, base::testing::kHangBound);
  EXPECT_EQ(run.record["members"].dump(), R"({"tick":"settled"})");
}

// A stop file standing when a member's wave comes keeps the member from starting at all: it dies
// cancelled without its engine running, so nothing of it can start after the stop's one look for
// the run's processes.
TEST_F(RunGraphTest, AMemberAskedToStopBeforeItsWaveIsNeverStarted) {
  struct Case {
    std::string file;
    std::string stopped;  // the member that dies without starting
    std::string members;  // the record's outcomes
  };
  const std::vector<Case> cases = {
      // The member's own stop: its dependency runs, it does not.
      {"ship.stop", "ship", R"j({"build":"settled","ship":"died (provider-failure)"})j"},
      // The run's stop: no member starts, and the one behind it is skipped as usual.
      {"stop", "build", R"j({"build":"died (provider-failure)","ship":"skipped (build)"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fake_ = std::make_shared<FakeMemberEngine>();
    auto run = this->run("version: 8\nname: demo\nmembers:\n" + member("build") +
                             member("ship", "    deps: [build]\n"),
                         signals({c.file}, {}));
    ASSERT_TRUE(run.exit_code.has_value());
    EXPECT_EQ(*run.exit_code, 1u);
    EXPECT_EQ(run.record["members"].dump(), c.members);
    EXPECT_EQ(fake_->runs(c.stopped), 0);
    EXPECT_EQ(kinds_for(run, c.stopped), std::vector<std::string>{"member-died"});
    for (const auto& e : run.events) {
      if (e["kind"] != "member-died") continue;
      EXPECT_EQ(e["labels"]["member"], c.stopped) << e;
      EXPECT_EQ(e["payload"]["cause"], "cancelled") << e;
      EXPECT_EQ(e["payload"]["detail"], "the member was asked to stop before it started") << e;
    }
    EXPECT_EQ(run.events.back()["kind"], "graph-settled");
  }
}

// A stop that comes after the wave looked, while the member's launch thread starts, still keeps
// the member from starting: it is looked at again the moment before member-started, so nothing
// of a member starts once a stop stands.
TEST_F(RunGraphTest, AStopThatComesAsAMembersThreadStartsKeepsItFromStarting) {
  std::filesystem::path run_dir;
  MemberEngines engines = testing::fake_engines(fake_);
  // The wave decided to launch `a`; the stop lands before its thread runs anything.
  engines.start_thread = [&run_dir](std::function<void()> body) {
    return std::thread([&run_dir, body = std::move(body)] {
      write_signal(run_dir, "stop");
      body();
    });
  };
  auto run = this->run(
      "version: 8\nname: demo\nmembers:\n" + member("a"),
      [&run_dir](const std::filesystem::path& dir) { run_dir = dir; }, engines);
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 1u);
  EXPECT_EQ(fake_->runs("a"), 0);
  EXPECT_EQ(kinds_for(run, "a"), std::vector<std::string>{"member-died"});
  for (const auto& e : run.events) {
    if (e["kind"] != "member-died") continue;
    EXPECT_EQ(e["payload"]["cause"], "cancelled") << e;
    EXPECT_EQ(e["payload"]["detail"], "the member was asked to stop before it started") << e;
  }
}

// A member whose run is its last has its end recorded in its directory before the event that
// tells it is written, so whoever read that event finds the end recorded (a `cancel` then says
// it had ended). A scheduled harness member's firing is not its end: its clock's end is.
TEST_F(RunGraphTest, AMembersEndIsRecordedBeforeTheEventThatTellsIt) {
  fake_->script("died", {FakeRun{.end = FakeEnd::Died, .rule = LivenessRule::Activity}});
  const std::string yaml = "version: 8\nname: demo\nmembers:\n" + member("ok") + member("died") +
                           member("skipped", "    deps: [died]\n") +
                           member("tick",
                                  "    background: true\n"
                                  "    schedule: {start_after: 0, every: 3600}\n");
  const RunInputs inputs = inputs_for(yaml);
  // What the `ended` file said at the moment each member's ending line reached the output.
  struct Seen {
    std::filesystem::path run_dir;
    std::map<std::string, std::string> ended;
  };
  auto seen = std::make_shared<Seen>();
  class EndsWatcher final : public OutputWriter {
   public:
    explicit EndsWatcher(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    std::expected<std::size_t, std::string> write(std::string_view bytes) override {
      for (const auto& line : testing::read_json_lines(std::string(bytes))) {
        if (line["kind"] != "member-settled" && line["kind"] != "member-died") continue;
        const std::string member = line["labels"]["member"];
        seen_->ended[member] = base::testing::read_file_text(seen_->run_dir / "members" / member /
                                                             std::string(kMemberEndedFile));
      }
      return bytes.size();
    }
    std::expected<void, std::string> flush() override { return {}; }

   private:
    std::shared_ptr<Seen> seen_;
  };
  auto code = run_graph(
      inputs, std::make_unique<EndsWatcher>(seen), env_,
      [&](const std::string& run_id) { seen->run_dir = inputs.runs_dir / run_id; },
      testing::fake_engines(fake_));
  ASSERT_TRUE(code.has_value()) << fmt_app_error(code.error());
  EXPECT_EQ(seen->ended["ok"], "settled");
  EXPECT_EQ(seen->ended["died"], "died (activity), cause unclassified");
  // Its firing settled with more to come; its clock ended with the run, and said so then.
  EXPECT_EQ(seen->ended["tick"], "");
  const auto members = seen->run_dir / "members";
  EXPECT_EQ(base::testing::read_file_text(members / "tick" / std::string(kMemberEndedFile)),
            "settled");
  EXPECT_EQ(base::testing::read_file_text(members / "skipped" / std::string(kMemberEndedFile)),
            "skipped (died)");
}

TEST_F(RunGraphTest, AWaveRunsItsMembersTogetherAndListsThemByName) {
  fake_->script("a", {FakeRun{.await_started = {"b"}}});
  fake_->script("b", {FakeRun{.await_started = {"a"}}});
  auto run = this->run("version: 8\nname: demo\nmembers:\n" + member("b") + member("a") +
                       member("c", "    deps: [a, b]\n"));
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 0u);
  EXPECT_EQ(fake_->max_concurrent("a") + fake_->max_concurrent("b"), 2);
  // a and b overlapped; c waited for both, so it never ran beside them.
  EXPECT_EQ(fake_->max_concurrent_overall(), 2);
  EXPECT_EQ(fake_->started().back(), "c");
}

TEST_F(RunGraphTest, AMemberWithoutABuiltEngineIsUnstartableAndSaysSo) {
  auto run =
      this->run("version: 8\nname: demo\nmembers:\n" + member("a"), nullptr, MemberEngines{});
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 1u);
  const std::string outcome = run.record["members"]["a"];
  EXPECT_TRUE(outcome.starts_with("unstartable (this run has no harness member engine")) << outcome;
  EXPECT_EQ(kinds_for(run, "a"), (std::vector<std::string>{"member-started", "member-died"}));
}

// An engine that throws instead of reporting its failure as an outcome.
class ThrowingEngine final : public MemberEngine {
 public:
  EngineOutcome run(const MemberLaunch&, const EventEmitter&, const WatchdogTimeouts&,
                    const std::filesystem::path&) override {
    throw std::runtime_error("boom");
  }
};

TEST_F(RunGraphTest, AMemberWhoseThreadCannotStartOrWhoseEngineThrowsEndsUnstartable) {
  // The system refuses every thread: the wave's member and the deferred member's clock.
  MemberEngines refused = testing::fake_engines(fake_);
  refused.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto run = this->run("version: 8\nname: demo\nmembers:\n" + member("a") +
                           member("tick",
                                  "    background: false\n"
                                  "    schedule: {start_after: 600, every: 3600}\n"),
                       nullptr, refused);
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 1u);
  const std::string text =
      "cannot start this member's engine thread: " +
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  EXPECT_EQ(run.record["members"]["a"], "unstartable (" + text + ")");
  EXPECT_EQ(run.record["members"]["tick"], "unstartable (" + text + ")");
  EXPECT_EQ(kinds_for(run, "a"), (std::vector<std::string>{"member-died"}));
  EXPECT_EQ(kinds_for(run, "tick"), (std::vector<std::string>{"member-started", "member-died"}));
  for (const auto& event : run.events) {
    if (event["kind"] != "member-died") continue;
    EXPECT_EQ(event["payload"]["rule"], "unstartable");
    EXPECT_EQ(event["payload"]["cause"], "spawn");
    EXPECT_EQ(event["payload"]["detail"], text);
  }
  EXPECT_EQ(fake_->runs("a") + fake_->runs("tick"), 0);
  EXPECT_LT(run.took, base::testing::kHangBound);

  // An engine that throws: its member ends unstartable too, published as member-died.
  auto throwing = std::make_shared<ThrowingEngine>();
  auto thrown = this->run("version: 8\nname: demo\nmembers:\n" + member("a"), nullptr,
                          MemberEngines{throwing, throwing, nullptr});
  ASSERT_TRUE(thrown.exit_code.has_value());
  EXPECT_EQ(*thrown.exit_code, 1u);
  EXPECT_EQ(thrown.record["members"]["a"], "unstartable (the member's engine failed: boom)");
  EXPECT_EQ(kinds_for(thrown, "a"), (std::vector<std::string>{"member-started", "member-died"}));
}

TEST_F(RunGraphTest, AFiringWhoseThreadCannotStartEndsTheMemberUnstartable) {
  // The run's scheduler gets its thread; the firing that a trigger asks for does not.
  MemberEngines engines = testing::fake_engines(fake_);
  auto started = std::make_shared<std::atomic<int>>(0);
  engines.start_thread = [started](std::function<void()> body) -> std::thread {
    if (started->fetch_add(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
  auto run = this->run("version: 8\nname: demo\nmembers:\n" +
                           member("tick", "    background: false\n    schedule: {every: 60}\n"),
                       signals({"tick.trigger"}, {}), engines);
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 1u);
  const std::string text =
      "cannot start this member's engine thread: " +
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  EXPECT_EQ(run.record["members"]["tick"], "unstartable (" + text + ")");
  EXPECT_EQ(kinds_for(run, "tick"),
            (std::vector<std::string>{"member-started", "cron-fired", "member-died"}));
  EXPECT_EQ(fake_->runs("tick"), 0);
  EXPECT_TRUE(std::filesystem::exists(run.run_dir / "signals" / "quiescent"));
}

// Every member's files are composed and checked before anything of the run exists, so a member
// whose configuration fails costs the members before it no turn.
TEST_F(RunGraphTest, AMemberWhoseConfigurationFailsEndsTheRunBeforeAnythingIsWritten) {
  auto run = this->run("version: 8\nname: demo\nmembers:\n" + member("a") +
                       "  b:\n    kind: bridlewick\n    bridlewick_config: missing.toml\n");
  ASSERT_FALSE(run.exit_code.has_value());
  const std::string error = fmt_app_error(run.exit_code.error());
  EXPECT_TRUE(error.starts_with("invalid config: member \"b\": invalid config: cannot read "))
      << error;
  EXPECT_NE(error.find("missing.toml"), std::string::npos) << error;
  EXPECT_TRUE(run.run_dir.empty()) << "the recorded hook was called";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "runs"));
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(fake_->runs("a"), 0);
}

TEST_F(RunGraphTest, AFilterThatFailsItsCheckEndsTheRunBeforeAnythingIsWritten) {
  filter_ = Filter{.include = {EventMatcher{}}};
  auto run = this->run("version: 8\nname: demo\nmembers:\n" + member("a"));
  ASSERT_FALSE(run.exit_code.has_value());
  EXPECT_TRUE(
      fmt_app_error(run.exit_code.error()).starts_with("invalid config: `--event-filter`: "))
      << fmt_app_error(run.exit_code.error());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "runs"));
}

TEST_F(RunGraphTest, TheCommandLineFilterReplacesTheGraphs) {
  filter_ = Filter{.include = {EventMatcher{.kind = "graph-*"}}};
  auto run = this->run(
      "version: 8\nname: demo\nevents:\n  filter:\n    include:\n      - kind: member-*\n"
      "members:\n" +
      member("a"));
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(testing::kinds_of(run.events),
            (std::vector<std::string>{"graph-started", "graph-settled"}));
  EXPECT_EQ(run.events[1]["seq"], 2);
}

}  // namespace
}  // namespace tessaloom
