// What starting a program costs: `/bin/true`, `tessaloom --version`, `tessaloom --help` and
// `bridlewick --version`, each started and waited for in turn within one iteration, so that
// whatever else the machine does weighs on them alike. Each reports the median of its starts in
// microseconds, and the programs their medians as multiples of `/bin/true`'s: hardened as the
// release programs are (position-independent, relocations bound before main), they should stay
// within 2.0, and aim for 1.5.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Program {
  const char* label;
  std::vector<std::string> argv;
};

// Starts `program` with its output sent to /dev/null and waits for it; the seconds it took, or a
// negative number when it could not start or did not exit 0.
double start_and_wait(const Program& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : program.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void BM_StartUp(benchmark::State& state) {
  const Program programs[] = {
      {"true", {"/bin/true"}},
      {"tessaloom", {TESSALOOM_BIN, "--version"}},
      {"tessaloom_help", {TESSALOOM_BIN, "--help"}},
      {"bridlewick", {BRIDLEWICK_BIN, "--version"}},
  };
  std::vector<std::vector<double>> times(std::size(programs));
  for (auto _ : state) {
    for (std::size_t i = 0; i < std::size(programs); ++i) {
      const double took = start_and_wait(programs[i]);
      if (took < 0) {
        state.SkipWithError((std::string(programs[i].label) + " did not run").c_str());
        return;
      }
      times[i].push_back(took);
    }
  }
  const double baseline = median(times[0]);
  for (std::size_t i = 0; i < std::size(programs); ++i) {
    const double program = median(times[i]);
    state.counters[std::string(programs[i].label) + "_us"] = program * 1e6;
    if (i > 0) state.counters[std::string(programs[i].label) + "_ratio"] = program / baseline;
  }
}
BENCHMARK(BM_StartUp)->Iterations(1'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
