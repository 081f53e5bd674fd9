// The sweep over a large run store, each figure beside its anchor in the same run:
// - a dry sweep with no age floor over 10,000 dead runs, beside `find` listing every file of the
//   same store;
// - a deleting sweep of the same store, beside `rm -rf` of an equal copy;
// - the look for processes started under one run as the sweep once took it for every dead run
//   (one read of every process's environment), per run, so the figure before one look per sweep
//   is this times 10,000 on top of the dry sweep;
// - `history RUN` of one run of the 10,000.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "app/maintenance/sweep_scratch.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/scratch/scratch_owner.hpp"
#include "app/scratch/scratch_process.hpp"
#include "app/verbs/history.hpp"
#include "base/proc/child_process.hpp"

namespace {

using namespace tessaloom;
namespace fs = std::filesystem;

constexpr int kRuns = 10'000;

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "tessaloom-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

std::string run_name(int i) {
  return fmt::format("bench-{}-{}", 100000 + i, 1700000000 + i);
}

// A run store of `kRuns` runs whose owner is gone (a process id above any the kernel hands out),
// each with its owner.lock, record and events as a finished run leaves them.
void fill_store(const fs::path& runs) {
  fs::create_directories(runs);
  for (int i = 0; i < kRuns; ++i) {
    const fs::path dir = runs / run_name(i);
    fs::create_directory(dir);
    std::ofstream(dir / kOwnerLockName) << "2147483647 1\n";
    std::ofstream(dir / "record.json") << fmt::format(
        R"({{"schema_version":1,"run_id":"{}","graph":"g.yaml","name":"bench",)"
        R"("started_ms":{},"members":{{}},"events_path":"{}"}})",
        run_name(i), 1700000000000ull + static_cast<unsigned>(i), (dir / "events.jsonl").string());
    std::ofstream(dir / "events.jsonl") << R"({"kind":"graph-settled"})" << '\n';
  }
}

void run_tool(const std::vector<std::string>& argv) {
  base::ChildSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.stdout_mode = base::ChildStdio::null;
  spec.stderr_mode = base::ChildStdio::null;
  auto child = base::ChildProcess::spawn(spec);
  if (child) (void)child->wait();
}

std::vector<FamilyEntry> runs_family(const fs::path& runs) {
  return {{ScratchFamily::Runs, runs, false}};
}

// One store for the benches that only read it.
const fs::path& shared_store() {
  static const fs::path store = [] {
    const fs::path root = scratch();
    fill_store(root / "runs");
    return root / "runs";
  }();
  return store;
}

void BM_SweepDryOverTenThousandRuns(benchmark::State& state) {
  const fs::path& runs = shared_store();
  for (auto _ : state) {
    auto findings =
        sweep_scratch(runs_family(runs), false, Duration{}, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(findings);
  }
}
BENCHMARK(BM_SweepDryOverTenThousandRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindOverTheSameStore(benchmark::State& state) {
  const fs::path& runs = shared_store();
  for (auto _ : state) run_tool({"find", runs.string(), "-type", "f"});
}
BENCHMARK(BM_FindOverTheSameStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SweepDeletingTenThousandRuns(benchmark::State& state) {
  const fs::path root = scratch();
  for (auto _ : state) {
    state.PauseTiming();
    fill_store(root / "runs");
    state.ResumeTiming();
    auto findings = sweep_scratch(runs_family(root / "runs"), true, Duration{},
                                  std::chrono::system_clock::now());
    benchmark::DoNotOptimize(findings);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_SweepDeletingTenThousandRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void BM_RmRfOfTheSameStore(benchmark::State& state) {
  const fs::path root = scratch();
  for (auto _ : state) {
    state.PauseTiming();
    fill_store(root / "runs");
    state.ResumeTiming();
    run_tool({"rm", "-rf", (root / "runs").string()});
  }
  fs::remove_all(root);
}
BENCHMARK(BM_RmRfOfTheSameStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ProcessLookForOneRun(benchmark::State& state) {
  const std::string dir = (shared_store() / run_name(0)).string();
  for (auto _ : state) benchmark::DoNotOptimize(find_scratch_processes(dir));
}
BENCHMARK(BM_ProcessLookForOneRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HistoryOfOneRun(benchmark::State& state) {
  EnvSnapshot env;
  env.vars["TESSALOOM_STATE_DIR"] = shared_store().string();
  HistoryArgs args;
  args.run = run_name(kRuns / 2);
  for (auto _ : state) {
    std::ostringstream out;
    benchmark::DoNotOptimize(history_command(args, env, out));
  }
}
BENCHMARK(BM_HistoryOfOneRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(shared_store().parent_path(), ignored);
  return 0;
}
