// The run entry's own overhead: 100 jobs of a stand-in that answers at once fanned out on 8
// slots by run_harnesses, beside `xargs -P 8` running the same stand-in 100 times; and a
// fallback chain whose first two candidates cannot start, so only the third one runs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver/io/runner/run_harnesses.hpp"

namespace {

constexpr const char* kStandin = "/bin/echo";
constexpr int kJobs = 100;

void BM_XargsParallel(benchmark::State& state) {
  // seq prints one number per line and -n 1 gives each to its own echo, so 100 processes start, at
  // most 8 at once.
  const std::string command =
      "seq " + std::to_string(kJobs) + " | xargs -P 8 -n 1 " + kStandin + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
}
BENCHMARK(BM_XargsParallel)->Unit(benchmark::kMillisecond);

void BM_RunHarnessesParallel(benchmark::State& state) {
  bridlewick::RunRequest request;
  request.no_config = true;
  request.prompts = {"p"};
  request.harnesses = {"claude-code"};
  request.run_mode = bridlewick::RunMode::Parallel;
  request.max_parallel = 8;
  request.history = false;
  request.bin_overrides = {std::string("claude-code=") + kStandin};
  // One prompt, one harness and 100 models, m0 to m99, make 1 x 1 x 100 = 100 jobs, the count of
  // results checked in the loop.
  for (int i = 0; i < kJobs; ++i) request.models.push_back("m" + std::to_string(i));
  for (auto _ : state) {
    auto outcome = bridlewick::run_harnesses(request, {});
    if (!outcome || outcome->report.results.size() != kJobs) std::abort();
  }
}
// The work is done in child processes, which the CPU time of the calling thread would miss, so
// real time is used.
BENCHMARK(BM_RunHarnessesParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FallbackChainTwoFailures(benchmark::State& state) {
  const std::filesystem::path broken =
      std::filesystem::temp_directory_path() / ("bridlewick-bench-" + std::to_string(::getpid()));
  // The temporary stream closes the file at the end of this statement, before anything executes
  // it. The kernel finds no such interpreter, so exec fails and the candidate never starts.
  std::ofstream(broken) << "#!/nonexistent/interpreter\n";
  ::chmod(broken.c_str(), 0755);
  bridlewick::RunRequest request;
  request.no_config = true;
  request.prompts = {"p"};
  request.harnesses = {"codex", "qwen", "claude-code"};
  request.history = false;
  request.bin_overrides = {"codex=" + broken.string(), "qwen=" + broken.string(),
                           std::string("claude-code=") + kStandin};
  for (auto _ : state) {
    auto outcome = bridlewick::run_harnesses(request, {});
    // Each candidate tried leaves a result: two failed starts and one run make 3, so fewer would
    // mean the chain ended early.
    if (!outcome || outcome->report.results.size() != 3) std::abort();
  }
  std::filesystem::remove(broken);
}
BENCHMARK(BM_FallbackChainTwoFailures)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
