// The harness-run bridge's own cost: one judge-side turn through the bridge beside the same
// `bridlewick run` command started alone (the stand-in harness answers both), and reading a
// 50 MB streamed run's envelopes (compare bytes_per_second with harness_output_bench).
// The executable is TESSALOOM_BRIDLEWICK_BIN, else driver/bridlewick of this build tree.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/proc/child_process.hpp"
#include "driver/domain/runner/run_report_json.hpp"
#include "judge/bridge/judge_turn.hpp"
#include "judge/bridge/run_stream.hpp"
#include "judge/bridge/turn_settings.hpp"
#include "judge/provider/provider_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;

// The environment variable wins as soon as it is set. Otherwise the path comes from the running
// executable's own link in /proc: for build/bench/judge_bridge_bench, two parent steps give build,
// and the result is build/driver/bridlewick. This read_symlink overload throws when the link can't
// be read.
fs::path bridlewick_bin() {
  if (const char* named = std::getenv("TESSALOOM_BRIDLEWICK_BIN")) return named;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "driver" / "bridlewick";
}

// Owns a directory named by process id, so two bench processes running at once don't write into
// each other's files.
struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path() / ("bridge-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "work");
  }
  ~Scratch() {
    // The error_code overload reports failure through ec instead of throwing, which matters
    // because an exception leaving a destructor would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  // Built on the first call and destroyed at normal exit, so the benchmarks share one directory,
  // and the recorded stream lasts from one benchmark call to the next.
  static Scratch s;
  return s;
}

// Points the child's home, state and config paths into the scratch directory, so these variables
// don't lead it to the user's own.
std::vector<std::pair<std::string, std::string>> child_env() {
  const fs::path& dir = scratch().dir;
  return {{"HOME", dir.string()},
          {"XDG_STATE_HOME", (dir / "state").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"BRIDLEWICK_HARNESSES", "claude-code"}};
}

// Gives the bridge's child the same environment additions that BM_BridlewickRunAlone sets by hand;
// without it the two timings would compare differently configured runs.
class EnvHook : public SpawnHook {
 public:
  std::expected<void, base::FsError> prepare(base::ChildSpec& command,
                                             const SpawnContext&) override {
    // This assignment replaces whatever env_add held before the hook ran.
    command.env_add = child_env();
    return {};
  }
  std::expected<std::optional<std::string>, base::FsError> group(const base::ChildProcess&,
                                                                 const SpawnContext&) override {
    return std::nullopt;
  }
};

// Must stay in step with the provider and plan in BM_BridgeJudgeTurn: same harness, working
// directory and prompt, or the difference between the two benchmarks stops being the bridge's
// cost.
TurnSettings judge_settings() {
  JudgeTurnContext context;
  context.history_labels = build_history_labels(std::nullopt, std::nullopt, LabelRole::judge, 1);
  context.mock_harness = {"claude-code"};
  context.cwd = (scratch().dir / "work").string();
  context.prompt = "Is it done?";
  return build_judge_turn_settings(context, std::nullopt, false);
}

void BM_BridgeJudgeTurn(benchmark::State& state) {
  BridlewickProvider provider;
  provider.executable = bridlewick_bin().string();
  provider.mock_harness = {"claude-code"};
  provider.spawn.hook = std::make_shared<EnvHook>();
  for (auto _ : state) {
    const JudgeTurnPlan plan{.role = "judge",
                             .history_role = HistoryRole::judge,
                             .cwd = (scratch().dir / "work").string()};
    auto report = run_bridlewick_judge_turn(provider, plan, "Is it done?");
    if (!report) {
      state.SkipWithError(fmt_provider_error(report.error()).c_str());
      return;
    }
    // Runs inside the timed loop, so the reset counts towards the turn's time.
    reset_bridlewick_provider(provider);
  }
}

void BM_BridlewickRunAlone(benchmark::State& state) {
  // Settings are built once, outside the timing, while the argument list and environment are
  // rebuilt on each pass.
  const TurnSettings settings = judge_settings();
  for (auto _ : state) {
    base::ChildSpec spec;
    spec.program = bridlewick_bin().string();
    spec.args = build_bridlewick_argv(settings);
    spec.env_add = child_env();
    spec.stdin_mode = base::ChildStdio::pipe;
    auto ran = base::run_captured(spec, settings.prompt);
    // Two failures end the benchmark here: the run gave no result at all, or the child ended other
    // than with exit code 0.
    if (!ran || !ran->status.exited_with(0)) {
      state.SkipWithError("bridlewick run failed");
      return;
    }
  }
}

// A stand-in that prints a recorded 50 MB stream: tool-call envelopes, then the result.
fs::path stream_stand_in() {
  const fs::path dir = scratch().dir;
  const fs::path stream = dir / "stream.jsonl";
  // The stream is written once per process and reused when the library calls the benchmark again.
  if (!fs::exists(stream)) {
    std::ofstream out(stream, std::ios::binary);
    std::size_t written = 0;
    // 50u << 20 is 52,428,800 bytes. The loop ends after the line that reaches it, so the file
    // overshoots by less than one line, plus the result envelope.
    for (std::size_t i = 0; written < (50u << 20); ++i) {
      std::string line =
          R"({"type":"event","event":{"kind":"tool_call","name":"Bash","input":{"command":"ls -la src/module_)" +
          std::to_string(i) + R"("},"output":null,"index":)" + std::to_string(i) +
          R"(,"tool_call_id":"toolu_)" + std::to_string(i) +
          R"(","started_at":"2026-01-01T00:00:00.000Z","finished_at":null,"duration_ms":12,"status":"completed"}})"
          "\n";
      written += line.size();
      out << line;
    }
    bridlewick::RunReport report;
    report.prompt = "p";
    bridlewick::RunResult result;
    result.harness = result.harness_id = result.bin = "claude-code";
    result.text = "done";
    report.results.push_back(result);
    // The report is already JSON, so it is spliced in as an object, not a quoted string. The
    // stream closes at the end of this block, which flushes it before the script can read it.
    out << R"({"type":"result","report":)" << bridlewick::run_report_to_json(report) << "}\n";
  }
  const fs::path script = dir / "bridlewick-stream";
  // The temporary ofstream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is executed. The script drains its input before printing, so
  // the sender of the prompt doesn't meet a closed pipe.
  std::ofstream(script) << "#!/bin/sh\ncat > /dev/null\ncat '" << stream.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

void BM_ReadStreamEnvelopes(benchmark::State& state) {
  BridlewickProvider provider;
  provider.executable = stream_stand_in().string();
  provider.stream = true;
  // Read only after stream_stand_in() has returned, since that call creates the file.
  const auto bytes = fs::file_size(scratch().dir / "stream.jsonl");
  std::size_t events = 0;
  for (auto _ : state) {
    // Cleared on each pass, so the counter reports the events of one stream rather than the sum
    // over the passes.
    events = 0;
    auto reply = run_bridlewick_stream_turn(provider, TurnSettings{.stream = true},
                                            [&](const bridlewick::ActionEvent&) {
                                              ++events;
                                              return false;
                                            });
    if (!reply) {
      state.SkipWithError(fmt_provider_error(reply.error()).c_str());
      return;
    }
    reset_bridlewick_provider(provider);
  }
  // Total over the passes: three iterations of a file just over 50 MiB give a little over 150 MiB.
  // The time it is divided by includes starting the script and its cat.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["events"] = static_cast<double>(events);
}

// Wall time is used because much of the work happens in child processes, whose CPU time isn't part
// of this process's own.
BENCHMARK(BM_BridgeJudgeTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_BridlewickRunAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ReadStreamEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
