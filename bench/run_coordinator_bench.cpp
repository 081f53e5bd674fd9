// The run coordinator's own cost, each figure beside its anchor in the same run:
// - a chain of 20 members with instant engines: loading, claiming, recording, 20 start waves of
//   one member each, settlement;
// - scheduled members waiting for a turn an hour away (20 and 1,000 members), for the CPU and
//   memory the waiting takes, beside 20 threads blocked without a timeout;
// - a trigger of a waiting member to its `member-started` (median of 20), beside the time the
//   `tessaloom trigger` verb itself takes.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/run/member_report.hpp"
#include "app/run/run_graph.hpp"
#include "app/runstore/signals.hpp"
#include "base/json/json.hpp"
#include "base/proc/child_process.hpp"
#include "bench/idle_cost.hpp"

namespace {

using namespace tessaloom;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

class ImmediateEngine final : public MemberEngine {
 public:
  EngineOutcome run(const MemberLaunch&, const EventEmitter& emitter, const WatchdogTimeouts&,
                    const std::filesystem::path& member_dir) override {
    return write_member_report(emitter, base::Json::object(), true, member_dir);
  }
};

class NullWriter final : public OutputWriter {
 public:
  std::expected<std::size_t, std::string> write(std::string_view bytes) override {
    return bytes.size();
  }
  std::expected<void, std::string> flush() override { return {}; }
};

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "tessaloom-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

RunInputs inputs_for(const fs::path& dir, const std::string& yaml) {
  std::ofstream(dir / "h.toml") << "# harness\n";
  std::ofstream(dir / "graph.yaml") << yaml;
  RunInputs inputs;
  inputs.graph = (dir / "graph.yaml").string();
  inputs.runs_dir = dir / "runs";
  inputs.harness_program = "bridlewick";
  inputs.task = "bench";
  return inputs;
}

void BM_ChainOfTwentyMembers(benchmark::State& state) {
  const fs::path dir = scratch();
  std::string yaml = "version: 8\nname: chain\nmembers:\n";
  for (int i = 0; i < 20; ++i) {
    yaml += fmt::format("  m{:02}:\n    kind: bridlewick\n    bridlewick_config: h.toml\n", i);
    if (i > 0) yaml += fmt::format("    deps: [m{:02}]\n", i - 1);
  }
  const RunInputs inputs = inputs_for(dir, yaml);
  const EnvSnapshot env;
  MemberEngines engines{std::make_shared<ImmediateEngine>(), nullptr};

  for (auto _ : state) {
    auto code = run_graph(inputs, std::make_unique<NullWriter>(), env, nullptr, engines);
    if (!code || *code != 0) state.SkipWithError("the run did not settle");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ChainOfTwentyMembers)->Unit(benchmark::kMillisecond)->UseRealTime();

// A graph of `count` scheduled members that hold the run open, each waiting `every` seconds for
// its first turn.
std::string waiting_graph(int count, int every) {
  std::string yaml = "version: 8\nname: idle\nmembers:\n";
  for (int i = 0; i < count; ++i) {
    yaml += fmt::format(
        "  m{:04}:\n    kind: bridlewick\n    bridlewick_config: h.toml\n    background: false\n"
        "    schedule: {{every: {}}}\n",
        i, every);
  }
  return yaml;
}

// A run of a graph on a thread of its own, stopped through its stop file when dropped.
class BackgroundRun {
 public:
  BackgroundRun(RunInputs inputs, std::unique_ptr<OutputWriter> output)
      : inputs_(std::move(inputs)) {
    thread_ = std::thread([this, output = std::move(output)]() mutable {
      MemberEngines engines{std::make_shared<ImmediateEngine>(), nullptr};
      (void)run_graph(
          inputs_, std::move(output), EnvSnapshot{},
          [this](const std::string& id) {
            std::lock_guard lock(mutex_);
            run_id_ = id;
            recorded_.notify_all();
          },
          engines);
    });
  }
  ~BackgroundRun() {
    const fs::path signals = signals_dir(inputs_.runs_dir / run_id());
    (void)ensure_signals_dir(signals);
    (void)write_signal_file(signals / "stop", "stop");
    thread_.join();
  }
  // The run's id, once it is recorded.
  std::string run_id() {
    std::unique_lock lock(mutex_);
    recorded_.wait(lock, [&] { return !run_id_.empty(); });
    return run_id_;
  }

 private:
  RunInputs inputs_;
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::string run_id_;
  std::thread thread_;
};

// `count` scheduled members whose first turn is an hour away: the run is only waiting.
void BM_ScheduledMembersWaiting(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path dir = scratch();
  const RunInputs inputs = inputs_for(dir, waiting_graph(count, 3600));
  for (auto _ : state) {
    BackgroundRun run(inputs, std::make_unique<NullWriter>());
    (void)run.run_id();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // settle into waiting
    idle_cost::measure_idle(state, ::getpid(), std::chrono::seconds(5), count);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ScheduledMembersWaiting)
    ->Arg(20)
    ->Arg(1000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The anchor: 20 threads blocked on a condition without a timeout.
void BM_TwentyThreadsBlockedWithoutTimeout(benchmark::State& state) {
  idle_cost::run_blocked_threads_anchor(state);
}
BENCHMARK(BM_TwentyThreadsBlockedWithoutTimeout)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// An output that notes when a given member's member-started goes out.
class StartWatcher final : public OutputWriter {
 public:
  explicit StartWatcher(std::string member)
      : needle_(fmt::format(R"("member":"{}")", std::move(member))) {}
  std::expected<std::size_t, std::string> write(std::string_view bytes) override {
    if (bytes.find(R"("kind":"member-started")") != std::string_view::npos &&
        bytes.find(needle_) != std::string_view::npos) {
      std::lock_guard lock(mutex_);
      ++started_;
      at_ = SteadyClock::now();
      changed_.notify_all();
    }
    return bytes.size();
  }
  std::expected<void, std::string> flush() override { return {}; }
  // Waits for the member's `count`th member-started and gives when it went out.
  std::optional<SteadyClock::time_point> wait_started(int count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= count; })) {
      return std::nullopt;
    }
    return at_;
  }

 private:
  std::string needle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  SteadyClock::time_point at_;
};

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A waiting member (of 20) triggered 20 times: from the trigger file written to its
// member-started, and from the start of `tessaloom trigger` to its member-started, beside the
// time the verb's process takes.
void BM_TriggerToMemberStarted(benchmark::State& state) {
  const fs::path dir = scratch();
  const RunInputs inputs = inputs_for(dir, waiting_graph(20, 3600));
  constexpr int kTriggers = 20;
  for (auto _ : state) {
    auto watcher = std::make_unique<StartWatcher>("m0000");
    StartWatcher& started = *watcher;
    BackgroundRun run(inputs, std::move(watcher));
    const std::string run_id = run.run_id();
    if (!started.wait_started(1)) state.SkipWithError("the member never started waiting");
    const fs::path signals = signals_dir(inputs.runs_dir / run_id);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<double> file_to_started;
    for (int i = 0; i < kTriggers; ++i) {
      const auto written = SteadyClock::now();
      (void)write_signal_file(signals / "m0000.trigger", "trigger");
      const auto at = started.wait_started(2 + i);
      if (!at) state.SkipWithError("the trigger was not acted on");
      if (!at) break;
      file_to_started.push_back(ms_between(written, *at));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::vector<double> verb_to_started;
    std::vector<double> verb_alone;
    base::ChildSpec spec;
    spec.program = TESSALOOM_BIN;
    spec.args = {"trigger", run_id, "m0000"};
    spec.env_add = {{"TESSALOOM_STATE_DIR", inputs.runs_dir.string()}};
    for (int i = 0; i < kTriggers; ++i) {
      const auto begun = SteadyClock::now();
      auto verb = base::run_captured(spec);
      const auto ended = SteadyClock::now();
      if (!verb || !verb->status.exited_with(0)) state.SkipWithError("tessaloom trigger failed");
      const auto at = started.wait_started(2 + kTriggers + i);
      if (!verb || !at) break;
      verb_alone.push_back(ms_between(begun, ended));
      verb_to_started.push_back(ms_between(begun, *at));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.counters["file_to_started_median_ms"] = median_ms(file_to_started);
    state.counters["verb_to_started_median_ms"] = median_ms(verb_to_started);
    state.counters["verb_alone_median_ms"] = median_ms(verb_alone);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TriggerToMemberStarted)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
