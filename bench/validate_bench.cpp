// `validate` of a graph whose member's worker configuration is long, in process, each refusal
// beside the plain check of the same size that passes:
// - `harnesses` of 30,000 identities, and the same with one the driver does not know at its end,
//   which the refusal places at that element's line and column;
// - `[env]` of 30,000 variables, and the same with one name that no variable can have.
// Placing a refusal reads the file once, so each refused figure stays beside its plain one.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "app/program/env_snapshot.hpp"
#include "app/verbs/validate.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaloom;

constexpr int kEntries = 30'000;

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "tessaloom-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

std::string harness_list(bool bad) {
  std::string text = "harnesses = [";
  for (int i = 0; i < kEntries; ++i) text += "\"claude-code\", ";
  text += bad ? "\"nosuch\"]\n" : "\"claude-code\"]\n";
  return text;
}

std::string env_table(bool bad) {
  std::string text = "harnesses = [\"claude-code\"]\n[env]\n";
  for (int i = 0; i < kEntries; ++i) text += fmt::format("VAR_{} = \"value\"\n", i);
  text += bad ? "\"1BAD\" = \"value\"\n" : "VAR_LAST = \"value\"\n";
  return text;
}

// Validates a graph of one harness member over `config` once per iteration; the check must pass
// exactly when `bad` is false.
void run_validate(benchmark::State& state, const std::string& config, bool bad) {
  const fs::path dir = scratch();
  std::ofstream(dir / "worker.toml") << config;
  std::ofstream(dir / "graph.yaml") << "version: 10\nname: long\nmembers:\n  one:\n"
                                       "    kind: bridlewick\n    bridlewick_config: worker.toml\n"
                                       "    task: bench\n";
  const EnvSnapshot env = snapshot_env();
  const ValidateArgs args{(dir / "graph.yaml").string()};
  for (auto _ : state) {
    std::ostringstream out;
    const auto result = validate_command(args, env, out);
    if (result.has_value() == bad) {
      state.SkipWithError(bad ? "the bad entry was not refused" : "the plain check refused");
      break;
    }
  }
  state.counters["config_bytes"] = static_cast<double>(config.size());
  fs::remove_all(dir);
}

void BM_ValidateHarnessList(benchmark::State& state) {
  run_validate(state, harness_list(false), false);
}
void BM_ValidateHarnessListRefused(benchmark::State& state) {
  run_validate(state, harness_list(true), true);
}
void BM_ValidateEnvTable(benchmark::State& state) {
  run_validate(state, env_table(false), false);
}
void BM_ValidateEnvTableRefused(benchmark::State& state) {
  run_validate(state, env_table(true), true);
}

BENCHMARK(BM_ValidateHarnessList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ValidateHarnessListRefused)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ValidateEnvTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ValidateEnvTableRefused)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
