// Harness members in a whole run, each turn answered at once by a stand-in process, beside
// `make -j` running the same stand-in commands in the same dependency order: 10, 100 and 1,000
// members in waves of five, each member waiting for the whole wave before it, so that the cost
// per member shows whether the run stays linear; and one member whose turn, through the real
// driver, yields 10k, 100k or 1M tool events, beside `jq` re-wrapping the same lines as
// envelopes, each one shot in a fresh process.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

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

// CPU of this process and, unless `own_only`, its waited-for children, in microseconds.
std::uint64_t cpu_micros(bool own_only = false) {
  std::uint64_t total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    if (own_only && who == RUSAGE_CHILDREN) continue;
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

// Wall time and CPU per member over the benchmark's iterations; the CPU of this process alone
// (the run's own cost, without the stand-ins or make) besides.
class PerMember {
 public:
  PerMember()
      : cpu_(cpu_micros()), own_cpu_(cpu_micros(true)), wall_(std::chrono::steady_clock::now()) {}
  void report(benchmark::State& state, int members) const {
    const double runs = static_cast<double>(state.iterations()) * members;
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count();
    state.counters["wall_ms_per_member"] = wall_ms / runs;
    state.counters["cpu_ms_per_member"] = static_cast<double>(cpu_micros() - cpu_) / 1000.0 / runs;
    state.counters["own_cpu_ms_per_member"] =
        static_cast<double>(cpu_micros(true) - own_cpu_) / 1000.0 / runs;
  }

 private:
  std::uint64_t cpu_;
  std::uint64_t own_cpu_;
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

// The moments a run wrote its last turn-activity and its member-settled event.
struct SettleTimes {
  std::mutex mutex;
  std::chrono::steady_clock::time_point last_activity;
  std::chrono::steady_clock::time_point settled;
  std::uint64_t activities = 0;
};

class TimingWriter final : public OutputWriter {
 public:
  explicit TimingWriter(std::shared_ptr<SettleTimes> times) : times_(std::move(times)) {}
  std::expected<std::size_t, std::string> write(std::string_view bytes) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(times_->mutex);
    for (std::size_t at = bytes.find("\"kind\":\"turn-activity\""); at != std::string_view::npos;
         at = bytes.find("\"kind\":\"turn-activity\"", at + 1)) {
      times_->last_activity = now;
      ++times_->activities;
    }
    if (bytes.find("\"kind\":\"member-settled\"") != std::string_view::npos) {
      times_->settled = now;
    }
    return bytes.size();
  }
  std::expected<void, std::string> flush() override { return {}; }

 private:
  std::shared_ptr<SettleTimes> times_;
};

// A claude-code stream-json turn of `events` tool events: tool_use and tool_result lines in
// pairs, then the result line.
void write_turn(const fs::path& file, std::int64_t events) {
  std::ofstream out(file, std::ios::binary);
  out << "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"bench\"}\n";
  for (std::int64_t i = 0; i < events / 2; ++i) {
    out << "{\"type\":\"assistant\",\"session_id\":\"bench\",\"message\":{\"role\":"
           "\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"toolu_"
        << i << "\",\"name\":\"Bash\",\"input\":{\"command\":\"ls -la src/part" << i << "\"}}]}}\n";
    out << "{\"type\":\"user\",\"session_id\":\"bench\",\"message\":{\"role\":\"user\","
           "\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_"
        << i << "\",\"content\":\"total 8 drwxr-xr-x 2 bench bench 4096 part" << i << "\"}]}}\n";
  }
  out << "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":"
         "\"Done.\",\"session_id\":\"bench\",\"total_cost_usd\":0.5,\"usage\":{"
         "\"input_tokens\":120,\"output_tokens\":12}}\n";
}

// What one fresh child process measured: its wall time, the time from the last turn-activity to
// member-settled (members only), and its resident high-water mark.
struct FreshRun {
  double wall_seconds = 0;
  double settle_seconds = 0;
  double max_rss_mib = 0;
  bool ok = false;
};

// Runs `body` in a fresh child; the body writes its settle time (a double) to the given pipe.
template <class Body>
FreshRun in_fresh_process(Body body) {
  int pipe_fds[2];
  FreshRun run;
  if (::pipe(pipe_fds) != 0) return run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    double settle = 0;
    const bool ok = body(settle);
    (void)!::write(pipe_fds[1], &settle, sizeof settle);
    ::_exit(ok ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  double settle = 0;
  const bool got = ::read(pipe_fds[0], &settle, sizeof settle) == sizeof settle;
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return run;
  run.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.settle_seconds = settle;
  run.max_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// One `tessaloom run` of a single harness member through the real driver, its stand-in harness
// printing the prepared turn.
void BM_HarnessMemberWithManyToolEvents(benchmark::State& state) {
  const fs::path dir = scratch();
  write_turn(dir / "turn.jsonl", state.range(0));
  {
    std::ofstream stand_in(dir / "claude");
    stand_in << "#!/bin/sh\nexec cat '" << (dir / "turn.jsonl").string() << "'\n";
  }
  fs::permissions(dir / "claude", fs::perms::owner_all);
  std::ofstream(dir / "h.toml") << "harnesses = [\"claude-code\"]\n";
  std::ofstream(dir / "graph.yaml")
      << "version: 8\nname: many\nmembers:\n  m:\n    kind: bridlewick\n"
         "    bridlewick_config: h.toml\n";
  FreshRun run;
  for (auto _ : state) {
    run = in_fresh_process([&](double& settle) {
      ::setenv("HOME", dir.c_str(), 1);
      ::setenv("BRIDLEWICK_BIN_CLAUDE_CODE", (dir / "claude").c_str(), 1);
      RunInputs inputs;
      inputs.graph = (dir / "graph.yaml").string();
      inputs.runs_dir = dir / "runs";
      inputs.harness_program = "bridlewick";
      inputs.task = "bench";
      MemberEngines engines;
      engines.harness = std::make_shared<HarnessMemberEngine>();
      auto times = std::make_shared<SettleTimes>();
      auto code =
          run_graph(inputs, std::make_unique<TimingWriter>(times), EnvSnapshot{}, nullptr, engines);
      std::lock_guard lock(times->mutex);
      settle = std::chrono::duration<double>(times->settled - times->last_activity).count();
      return code && *code == 0 && times->activities >= static_cast<std::uint64_t>(state.range(0));
    });
    if (!run.ok) {
      state.SkipWithError("the member did not settle with every event");
      break;
    }
    state.SetIterationTime(run.wall_seconds);
  }
  state.counters["events"] = static_cast<double>(state.range(0));
  state.counters["last_activity_to_settled_s"] = run.settle_seconds;
  state.counters["max_rss_MiB"] = run.max_rss_mib;
  fs::remove_all(dir);
}
BENCHMARK(BM_HarnessMemberWithManyToolEvents)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// jq turning the same lines into event envelopes, one per line.
void BM_JqWrapsTheSameLines(benchmark::State& state) {
  const fs::path dir = scratch();
  write_turn(dir / "turn.jsonl", state.range(0));
  const std::string file = (dir / "turn.jsonl").string();
  FreshRun run;
  for (auto _ : state) {
    run = in_fresh_process([&](double&) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, 1) < 0) return false;
      ::execlp("jq", "jq", "-c",
               "{v:1,ts:\"t\",stream:\"s\",source:\"loomweave\",kind:\"turn-activity\","
               "labels:{member:\"m\"},payload:.}",
               file.c_str(), static_cast<char*>(nullptr));
      return false;
    });
    if (!run.ok && run.wall_seconds == 0) {
      state.SkipWithError("jq failed or is not installed");
      break;
    }
    state.SetIterationTime(run.wall_seconds);
  }
  state.counters["max_rss_MiB"] = run.max_rss_mib;
  fs::remove_all(dir);
}
BENCHMARK(BM_JqWrapsTheSameLines)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
