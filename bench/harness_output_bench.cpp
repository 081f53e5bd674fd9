// Mapping a large recorded turn (at least 50 MB of claude-code stream-json and of codex JSON
// lines, made from the real samples at run time in a temporary directory) into its final
// text, usage and events, beside `jq -c .` reading the same file. Both sides are timed in CPU
// time (the mapping by the benchmark's CPU clock, jq by its child's CPU time): compare
// bytes_per_second. The streamed mapping is the path of a live turn: one shot in a fresh
// process that reads the file a line at a time, feeds each line to the turn's reader (with its
// arrival time, as the pipe reader stamps it) and keeps the bounded capture; its resident
// high-water mark is reported beside jq's, and beside what the reading itself keeps.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/bounded_capture.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"

namespace {

namespace fs = std::filesystem;
using bridlewick::OutputFormat;

constexpr std::size_t kTargetBytes = 50u << 20;

const fs::path kSamples = fs::path(TESSALOOM_TESTDATA_DIR) / "harness-output";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The sample's lines repeated past the target size, each repetition with its own ids so that
// calls and results pair as in one long turn; the closing line comes once, at the end.
std::string grow(const std::vector<std::string>& body, const std::string& last,
                 std::string_view id_stem) {
  std::string out;
  for (std::size_t round = 0; out.size() < kTargetBytes; ++round) {
    std::string suffix = "_r" + std::to_string(round);
    for (std::string line : body) {
      for (std::size_t at = line.find(id_stem); at != std::string::npos;
           at = line.find(id_stem, at + 1)) {
        std::size_t end = line.find('"', at);
        line.insert(end, suffix);
        at = end + suffix.size();
      }
      out += line;
      out += '\n';
    }
  }
  return out + last + "\n";
}

struct Inputs {
  fs::path dir;
  fs::path claude;
  fs::path codex;
  Inputs() {
    dir = fs::temp_directory_path() / ("harness-output-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto turns = base::parse_json(read_text(kSamples / "claude-code" / "fixtures" /
                                            "claude-code-action-sample-turns.fixture.json"));
    std::vector<std::string> claude_lines;
    for (const auto& message : *turns) claude_lines.push_back(base::to_compact_json(message));
    std::string result = claude_lines.back();
    claude_lines.pop_back();
    claude = dir / "claude.stream.jsonl";
    std::ofstream(claude, std::ios::binary) << grow(claude_lines, result, "tool_call_");

    std::vector<std::string> codex_lines;
    std::istringstream sample(
        read_text(kSamples / "codex" / "docs" / "exec-json-docs-repo-sample.jsonl"));
    for (std::string line; std::getline(sample, line);) codex_lines.push_back(line);
    std::string completed = codex_lines.back();
    codex_lines.pop_back();
    codex_lines.erase(codex_lines.begin(), codex_lines.begin() + 2);  // thread and turn start once
    codex = dir / "codex.jsonl";
    std::ofstream(codex, std::ios::binary)
        << "{\"type\":\"thread.started\",\"thread_id\":\"t\"}\n{\"type\":\"turn.started\"}\n"
        << grow(codex_lines, completed, "item_");
  }
  ~Inputs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

long max_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void map_turn(benchmark::State& state, const fs::path& file, OutputFormat format) {
  std::string text = read_text(file);
  long rss_before = max_rss_kb();
  std::size_t events = 0;
  for (auto _ : state) {
    bridlewick::TurnOutputReading reading = bridlewick::read_turn_output(text, format);
    events = reading.events ? reading.events->events.size() : 0;
    benchmark::DoNotOptimize(reading);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["input_MB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["events"] = static_cast<double>(events);
  state.counters["rss_growth_MB"] = static_cast<double>(max_rss_kb() - rss_before) / 1024.0;
}

// The child's CPU time (user and system), so that both sides are timed alike on a busy machine.
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void jq_file(benchmark::State& state, const fs::path& file) {
  std::string command = "jq -c . '" + file.string() + "' > /dev/null";
  for (auto _ : state) {
    double before = children_cpu_seconds();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("jq failed or is not installed");
      return;
    }
    state.SetIterationTime(children_cpu_seconds() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// What a child process cost: its CPU time and its resident high-water mark.
struct ChildCost {
  double cpu_seconds = 0;
  double max_rss_mb = 0;
  bool ok = false;
};

// Runs `body` once in a fresh child process; its exit status says whether it succeeded.
template <class Body>
ChildCost in_fresh_process(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  ChildCost cost;
  if (pid < 0) return cost;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return cost;
  cost.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  cost.max_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return cost;
}

// One live-turn mapping of the file: lines read from disk one at a time, each stamped, fed to
// the reader and appended to the bounded capture; the reading is finished as a turn's is.
bool stream_turn(const fs::path& file, OutputFormat format) {
  std::ifstream in(file, std::ios::binary);
  bridlewick::TurnOutputReader reader(format, std::nullopt);
  base::BoundedCapture capture("bridlewick");
  std::string line;
  unsigned __int128 elapsed = 0;
  while (std::getline(in, line)) {
    line.push_back('\n');
    capture.append(line);
    ++elapsed;
    reader.feed(line, elapsed, base::format_rfc3339_millis_u128(1'700'000'000'000 + elapsed));
  }
  const bridlewick::TurnOutputReading reading = reader.finish(capture.text(), !capture.truncated());
  return reading.final_text && reading.usage && reading.events;
}

void map_streamed(benchmark::State& state, const fs::path& file, OutputFormat format) {
  const auto bytes = static_cast<std::int64_t>(fs::file_size(file));
  ChildCost cost;
  for (auto _ : state) {
    cost = in_fresh_process([&] { return stream_turn(file, format); });
    if (!cost.ok) {
      state.SkipWithError("the streamed mapping found no final text, usage or events");
      return;
    }
    state.SetIterationTime(cost.cpu_seconds);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["max_rss_MB"] = cost.max_rss_mb;
}

void jq_fresh(benchmark::State& state, const fs::path& file) {
  const auto bytes = static_cast<std::int64_t>(fs::file_size(file));
  ChildCost cost;
  for (auto _ : state) {
    cost = in_fresh_process([&] {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, 1) < 0) return false;
      ::execlp("jq", "jq", "-c", ".", file.c_str(), static_cast<char*>(nullptr));
      return false;
    });
    if (!cost.ok) {
      state.SkipWithError("jq failed or is not installed");
      return;
    }
    state.SetIterationTime(cost.cpu_seconds);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["max_rss_MB"] = cost.max_rss_mb;
}

void BM_StreamClaudeStreamJson(benchmark::State& state) {
  map_streamed(state, inputs().claude, OutputFormat::StreamJson);
}
void BM_StreamCodexJsonLines(benchmark::State& state) {
  map_streamed(state, inputs().codex, OutputFormat::Json);
}
void BM_JqFreshClaudeStreamJson(benchmark::State& state) {
  jq_fresh(state, inputs().claude);
}
void BM_JqFreshCodexJsonLines(benchmark::State& state) {
  jq_fresh(state, inputs().codex);
}

void BM_MapClaudeStreamJson(benchmark::State& state) {
  map_turn(state, inputs().claude, OutputFormat::StreamJson);
}
void BM_JqClaudeStreamJson(benchmark::State& state) {
  jq_file(state, inputs().claude);
}
void BM_MapCodexJsonLines(benchmark::State& state) {
  map_turn(state, inputs().codex, OutputFormat::Json);
}
void BM_JqCodexJsonLines(benchmark::State& state) {
  jq_file(state, inputs().codex);
}

BENCHMARK(BM_MapClaudeStreamJson)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JqClaudeStreamJson)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_MapCodexJsonLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JqCodexJsonLines)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_StreamClaudeStreamJson)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_JqFreshClaudeStreamJson)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseManualTime();
BENCHMARK(BM_StreamCodexJsonLines)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_JqFreshCodexJsonLines)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
