// Harness members in a whole run, each turn answered at once by a stand-in process, beside
// `make -j` running the same stand-in commands in the same dependency order; and a run of 20
// scheduled members waiting between turns, measured for the CPU and memory it takes while idle.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/harness/harness_engine.hpp"
#include "app/run/run_graph.hpp"
#include "app/runstore/signals.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/spawn_hook.hpp"

namespace {

using namespace tessaloom;
namespace fs = std::filesystem;

constexpr int kWaves = 4;
constexpr int kPerWave = 5;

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

std::string member_name(int wave, int i) {
  return fmt::format("w{}m{}", wave, i);
}

// Twenty members in four waves of five; each member of a wave waits for every member of the
// wave before it.
std::string wave_graph(const std::string& extra) {
  std::string yaml = "version: 8\nname: waves\nmembers:\n";
  for (int wave = 0; wave < kWaves; ++wave) {
    for (int i = 0; i < kPerWave; ++i) {
      yaml += fmt::format("  {}:\n    kind: bridlewick\n    bridlewick_config: h.toml\n{}",
                          member_name(wave, i), extra);
      if (wave == 0) continue;
      yaml += "    deps: [";
      for (int j = 0; j < kPerWave; ++j) {
        yaml += (j ? ", " : "") + member_name(wave - 1, j);
      }
      yaml += "]\n";
    }
  }
  return yaml;
}

// The driver answered by one stand-in process per turn: `true`, marked as the member's.
bridlewick::DriverResult<bridlewick::RunOutcome> stand_in_turn(bridlewick::RunRequest,
                                                               bridlewick::RunContext,
                                                               base::SpawnHook* hook) {
  base::ChildSpec spec;
  spec.program = "true";
  spec.stdout_mode = base::ChildStdio::null;
  spec.stderr_mode = base::ChildStdio::null;
  if (hook) (void)hook->prepare(spec, base::SpawnContext{"turn", spec.program, false});
  auto child = base::ChildProcess::spawn(spec);
  if (child) (void)child->wait();
  bridlewick::RunOutcome outcome;
  outcome.report.results.emplace_back();
  return outcome;
}

void BM_TwentyHarnessMembersInWaves(benchmark::State& state) {
  const fs::path dir = scratch();
  std::ofstream(dir / "h.toml") << "harnesses = [\"claude-code\"]\n";
  std::ofstream(dir / "graph.yaml") << wave_graph("");
  RunInputs inputs;
  inputs.graph = (dir / "graph.yaml").string();
  inputs.runs_dir = dir / "runs";
  inputs.harness_program = "bridlewick";
  inputs.task = "bench";
  HarnessEngineOptions options;
  options.run_driver = stand_in_turn;
  MemberEngines engines;
  engines.harness = std::make_shared<HarnessMemberEngine>(options);
  for (auto _ : state) {
    auto code = run_graph(inputs, std::make_unique<NullWriter>(), EnvSnapshot{}, nullptr, engines);
    if (!code || *code != 0) state.SkipWithError("the run did not settle");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TwentyHarnessMembersInWaves)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same twenty `true` commands in the same waves, run by make -j.
void BM_MakeRunsTheSameWaves(benchmark::State& state) {
  const fs::path dir = scratch();
  std::string makefile = ".PHONY: all";
  for (int wave = 0; wave < kWaves; ++wave) {
    for (int i = 0; i < kPerWave; ++i) makefile += " " + member_name(wave, i);
  }
  makefile += "\nall:";
  for (int i = 0; i < kPerWave; ++i) makefile += " " + member_name(kWaves - 1, i);
  makefile += "\n";
  for (int wave = 0; wave < kWaves; ++wave) {
    for (int i = 0; i < kPerWave; ++i) {
      makefile += member_name(wave, i) + ":";
      if (wave > 0) {
        for (int j = 0; j < kPerWave; ++j) makefile += " " + member_name(wave - 1, j);
      }
      makefile += "\n\t@true\n";
    }
  }
  std::ofstream(dir / "Makefile") << makefile;
  base::ChildSpec spec;
  spec.program = "make";
  spec.args = {"-j", "-s", "-C", dir.string()};
  spec.stdout_mode = base::ChildStdio::null;
  for (auto _ : state) {
    auto run = base::run_captured(spec);
    if (!run || !run->status.exited_with(0)) state.SkipWithError("make failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_MakeRunsTheSameWaves)->Unit(benchmark::kMillisecond)->UseRealTime();

std::uint64_t cpu_micros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Twenty members whose clocks wait an hour for their first turn: the run is only waiting.
void BM_TwentyScheduledMembersWaiting(benchmark::State& state) {
  const fs::path dir = scratch();
  std::ofstream(dir / "h.toml") << "harnesses = [\"claude-code\"]\n";
  std::string yaml = "version: 8\nname: idle\nmembers:\n";
  for (int i = 0; i < 20; ++i) {
    yaml += fmt::format(
        "  m{:02}:\n    kind: bridlewick\n    bridlewick_config: h.toml\n    background: false\n"
        "    schedule: {{every: 3600}}\n",
        i);
  }
  std::ofstream(dir / "graph.yaml") << yaml;
  RunInputs inputs;
  inputs.graph = (dir / "graph.yaml").string();
  inputs.runs_dir = dir / "runs";
  inputs.harness_program = "bridlewick";
  inputs.task = "bench";
  HarnessEngineOptions options;
  options.run_driver = stand_in_turn;
  MemberEngines engines;
  engines.harness = std::make_shared<HarnessMemberEngine>(options);
  for (auto _ : state) {
    std::string run_id;
    std::mutex mutex;
    std::thread run([&] {
      (void)run_graph(
          inputs, std::make_unique<NullWriter>(), EnvSnapshot{},
          [&](const std::string& id) {
            std::lock_guard lock(mutex);
            run_id = id;
          },
          engines);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle into waiting
    const auto cpu_before = cpu_micros();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto cpu_used = cpu_micros() - cpu_before;
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - wall_before)
                          .count();
    state.counters["cpu_percent_of_one_core"] =
        100.0 * static_cast<double>(cpu_used) / static_cast<double>(wall);
    state.counters["resident_MiB"] = static_cast<double>(resident_kib()) / 1024.0;
    {
      std::lock_guard lock(mutex);
      const fs::path signals = signals_dir(inputs.runs_dir / run_id);
      (void)ensure_signals_dir(signals);
      (void)write_signal_file(signals / "stop", "stop");
    }
    run.join();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TwentyScheduledMembersWaiting)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
