// Ending a member's marked processes when none is left, the common case at every member's end,
// beside one look through /proc for them: the call should cost that look alone, never the pause
// it leaves dying processes when it found some.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/scratch/scratch_process.hpp"

namespace {

using namespace tessaloom;
namespace fs = std::filesystem;

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "tessaloom-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

void BM_SignalWhenNothingIsMarked(benchmark::State& state) {
  const fs::path dir = scratch();
  for (auto _ : state) benchmark::DoNotOptimize(signal_scratch_processes(dir / "nobody"));
  fs::remove_all(dir);
}
BENCHMARK(BM_SignalWhenNothingIsMarked)->Unit(benchmark::kMillisecond);

void BM_FindWhenNothingIsMarked(benchmark::State& state) {
  const fs::path dir = scratch();
  const std::string marker = scratch_dir_text(dir / "nobody");
  for (auto _ : state) benchmark::DoNotOptimize(find_scratch_processes(marker));
  fs::remove_all(dir);
}
BENCHMARK(BM_FindWhenNothingIsMarked)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
