// Harness members in a whole run, each turn answered at once by a stand-in process, beside
// `make -j` running the same stand-in commands in the same dependency order: 10, 100 and 1,000
// members in waves of five, each member waiting for the whole wave before it, so that the cost
// per member shows whether the run stays linear.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "app/harness/harness_engine.hpp"
#include "app/run/run_graph.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/spawn_hook.hpp"

namespace {

using namespace tessaloom;
namespace fs = std::filesystem;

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

// `members` members in waves of five; each member of a wave waits for every member of the wave
// before it.
std::string wave_graph(int members) {
  std::string yaml = "version: 8\nname: waves\nmembers:\n";
  for (int wave = 0; wave < members / kPerWave; ++wave) {
    for (int i = 0; i < kPerWave; ++i) {
      yaml += fmt::format("  {}:\n    kind: bridlewick\n    bridlewick_config: h.toml\n",
                          member_name(wave, i));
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

// CPU of this process and its waited-for children, in microseconds.
std::uint64_t cpu_micros() {
  std::uint64_t total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 +
             static_cast<std::uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  return total;
}

// One field of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Wall time and CPU per member over the benchmark's iterations.
class PerMember {
 public:
  PerMember() : cpu_(cpu_micros()), wall_(std::chrono::steady_clock::now()) {}
  void report(benchmark::State& state, int members) const {
    const double runs = static_cast<double>(state.iterations()) * members;
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count();
    state.counters["wall_ms_per_member"] = wall_ms / runs;
    state.counters["cpu_ms_per_member"] = static_cast<double>(cpu_micros() - cpu_) / 1000.0 / runs;
  }

 private:
  std::uint64_t cpu_;
  std::chrono::steady_clock::time_point wall_;
};

void BM_HarnessMembersInWaves(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  const fs::path dir = scratch();
  std::ofstream(dir / "h.toml") << "harnesses = [\"claude-code\"]\n";
  std::ofstream(dir / "graph.yaml") << wave_graph(members);
  RunInputs inputs;
  inputs.graph = (dir / "graph.yaml").string();
  inputs.runs_dir = dir / "runs";
  inputs.harness_program = "bridlewick";
  inputs.task = "bench";
  HarnessEngineOptions options;
  options.run_driver = stand_in_turn;
  MemberEngines engines;
  engines.harness = std::make_shared<HarnessMemberEngine>(options);
  // The peak resident size is reset before each run (clear_refs 5), so that each run's own peak
  // is what is measured.
  std::uint64_t peak_growth_kib = 0;
  const PerMember per_member;
  for (auto _ : state) {
    const std::uint64_t before = status_kib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    auto code = run_graph(inputs, std::make_unique<NullWriter>(), EnvSnapshot{}, nullptr, engines);
    if (!code || *code != 0) state.SkipWithError("the run did not settle");
    const std::uint64_t peak = status_kib("VmHWM");
    peak_growth_kib = std::max(peak_growth_kib, peak > before ? peak - before : 0);
  }
  per_member.report(state, members);
  state.counters["peak_growth_KiB_per_member"] = static_cast<double>(peak_growth_kib) / members;
  fs::remove_all(dir);
}
BENCHMARK(BM_HarnessMembersInWaves)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same `true` commands in the same waves, run by make -j.
void BM_MakeRunsTheSameWaves(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  const int waves = members / kPerWave;
  const fs::path dir = scratch();
  std::string makefile = ".PHONY: all";
  for (int wave = 0; wave < waves; ++wave) {
    for (int i = 0; i < kPerWave; ++i) makefile += " " + member_name(wave, i);
  }
  makefile += "\nall:";
  for (int i = 0; i < kPerWave; ++i) makefile += " " + member_name(waves - 1, i);
  makefile += "\n";
  for (int wave = 0; wave < waves; ++wave) {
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
  const PerMember per_member;
  for (auto _ : state) {
    auto run = base::run_captured(spec);
    if (!run || !run->status.exited_with(0)) state.SkipWithError("make failed");
  }
  per_member.report(state, members);
  fs::remove_all(dir);
}
BENCHMARK(BM_MakeRunsTheSameWaves)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
