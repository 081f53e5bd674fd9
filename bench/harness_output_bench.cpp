// Mapping a large recorded turn (at least 50 MB of claude-code stream-json and of codex JSON
// lines, made from the real samples at run time in a temporary directory) into its final
// text, usage and events, beside `jq -c .` reading the same file. Both sides are timed in CPU
// time (the mapping by the benchmark's CPU clock, jq by its child's CPU time): compare
// bytes_per_second. The streamed mapping is the path of a live turn: one shot in a fresh
// process (this program again, with `--map-once`) that reads the file in pipe-sized pieces,
// feeds each line to the turn's reader (with its arrival time, as the pipe reader stamps it)
// and keeps the bounded capture; its resident high-water mark is reported beside jq's, beside
// the heap the finished reading holds, and (in process) beside the size of what the report
// keeps of the turn.
//
// The whole executable beside jq: `bridlewick run --compact` of each file, a stand-in harness
// replaying it, against `jq -c .` over the same file, both in wall time with their output thrown
// away, run in turns so that a loaded machine weighs on both alike. Its report carries the wall
// time ratio to jq and the peak resident size against the input's size. The executable is
// TESSALOOM_BRIDLEWICK_BIN, else driver/bridlewick of this build tree.
//
// The samples are the recorded agent-CLI outputs the tests read: without them the bench says which
// folder is missing and runs nothing, and fails when TESSALOOM_REQUIRE_TESTDATA is set.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs/fd_io.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/testing/testdata.hpp"
#include "base/text/bounded_capture.hpp"
#include "base/text/line_splitter.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"

namespace {

namespace fs = std::filesystem;
using bridlewick::OutputFormat;

constexpr std::size_t kTargetBytes = 50u << 20;

constexpr std::string_view kMapOnce = "--map-once";

std::string self_path() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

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
    // main has found them before any benchmark runs.
    const fs::path samples =
        base::testing::find_testdata(base::testing::TestdataSuite::harness_output)
            .value_or(fs::path());
    auto turns = base::parse_json(read_text(samples / "claude-code" / "fixtures" /
                                            "claude-code-action-sample-turns.fixture.json"));
    if (!turns || !turns->is_array() || turns->size() < 2) {
      // Growing nothing would never reach the target size.
      std::fprintf(stderr, "the harness output samples are not whole in %s\n", samples.c_str());
      std::exit(1);
    }
    std::vector<std::string> claude_lines;
    for (const auto& message : *turns) claude_lines.push_back(base::to_compact_json(message));
    std::string result = claude_lines.back();
    claude_lines.pop_back();
    claude = dir / "claude.stream.jsonl";
    std::ofstream(claude, std::ios::binary) << grow(claude_lines, result, "tool_call_");

    std::vector<std::string> codex_lines;
    std::istringstream sample(
        read_text(samples / "codex" / "docs" / "exec-json-docs-repo-sample.jsonl"));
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

  // A stand-in harness that answers any turn with the file: what the turn's child prints.
  fs::path stand_in(const fs::path& file) const {
    const fs::path script = dir / (file.stem().string() + "-stand-in");
    std::ofstream(script, std::ios::binary) << "#!/bin/sh\nexec cat '" << file.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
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
  // What the report keeps of the turn, as written: its events and its final text.
  bridlewick::TurnOutputReading reading = bridlewick::read_turn_output(text, format);
  std::size_t report_bytes = reading.final_text ? reading.final_text->text.size() : 0;
  if (reading.events) {
    std::string event_text;
    for (std::size_t i = 0; i < reading.events->events.size(); ++i) {
      event_text.clear();
      reading.events->events.append_json(event_text, i);
      report_bytes += event_text.size();
    }
  }
  state.counters["report_MB"] = static_cast<double>(report_bytes) / (1 << 20);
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

// What a child process cost: its CPU and wall time and its resident high-water mark.
struct ChildCost {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  double max_rss_mb = 0;
  std::string said;  // what it wrote to its standard output
  bool ok = false;
};

// The bench's own resident size now: a child's high-water mark starts from it at the fork.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Runs a program in a fresh process (its own image, so nothing of the bench's heap is shared
// or copied on write) with its standard output read back, or thrown away for jq.
ChildCost run_fresh(std::vector<std::string> argv, bool keep_output) {
  ChildCost cost;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return cost;
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int sink = keep_output ? out[1] : ::open("/dev/null", O_WRONLY);
    if (sink < 0 || ::dup2(sink, 1) < 0) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return cost;
  }
  char buffer[4096];
  for (ssize_t n;
       (n = base::retry_on_eintr([&] { return ::read(out[0], buffer, sizeof buffer); })) > 0;) {
    if (cost.said.size() < (1u << 16)) cost.said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  if (base::retry_on_eintr([&] { return ::wait4(pid, &status, 0, &usage); }) != pid) return cost;
  cost.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  cost.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  cost.max_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return cost;
}

std::string_view format_word(OutputFormat format) {
  return format == OutputFormat::StreamJson ? "stream-json" : "json";
}

// One live-turn mapping of the file: the file read in pipe-sized pieces and cut into lines,
// each line stamped, fed to the reader and appended to the bounded capture; the reading is
// finished as a turn's is. Says on standard output how many events it kept and how much heap
// the process holds with the finished reading.
bool stream_turn(const fs::path& file, OutputFormat format) {
  const int fd = base::retry_on_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  bridlewick::TurnOutputReader reader(format, std::nullopt);
  base::BoundedCapture capture("bridlewick");
  base::LineSplitter lines;
  unsigned __int128 elapsed = 0;
  auto feed = [&](std::string_view line) {
    capture.append(line);
    ++elapsed;
    reader.feed(line, elapsed, base::format_rfc3339_millis_u128(1'700'000'000'000 + elapsed));
    return false;
  };
  std::string piece(64 << 10, '\0');
  for (ssize_t n;
       (n = base::retry_on_eintr([&] { return ::read(fd, piece.data(), piece.size()); })) > 0;) {
    lines.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)), feed);
  }
  ::close(fd);
  if (lines.holds_bytes()) feed(lines.take_tail());
  std::string kept = capture.text();
  if (!base::is_valid_utf8(kept)) kept = base::utf8_lossy(kept);
  const bridlewick::TurnOutputReading reading = reader.finish(kept, !capture.truncated());
  const struct mallinfo2 heap = ::mallinfo2();
  const double held_mb = static_cast<double>(heap.uordblks + heap.hblkhd) / (1 << 20);
  std::printf("%zu %.1f\n", reading.events ? reading.events->events.size() : 0, held_mb);
  return reading.final_text && reading.usage && reading.events;
}

void map_streamed(benchmark::State& state, const fs::path& file, OutputFormat format) {
  const auto bytes = static_cast<std::int64_t>(fs::file_size(file));
  ChildCost cost;
  const double parent_mb = resident_mb();
  for (auto _ : state) {
    cost = run_fresh(
        {self_path(), std::string(kMapOnce), std::string(format_word(format)), file.string()},
        true);
    if (!cost.ok) {
      state.SkipWithError("the streamed mapping found no final text, usage or events");
      return;
    }
    state.SetIterationTime(cost.cpu_seconds);
  }
  std::size_t events = 0;
  double held_mb = 0;
  std::istringstream(cost.said) >> events >> held_mb;
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["max_rss_MB"] = cost.max_rss_mb;
  state.counters["held_at_end_MB"] = held_mb;
  state.counters["events"] = static_cast<double>(events);
  state.counters["bench_rss_MB"] = parent_mb;
}

void jq_fresh(benchmark::State& state, const fs::path& file) {
  const auto bytes = static_cast<std::int64_t>(fs::file_size(file));
  ChildCost cost;
  const double parent_mb = resident_mb();
  for (auto _ : state) {
    cost = run_fresh({"jq", "-c", ".", file.string()}, false);
    if (!cost.ok) {
      state.SkipWithError("jq failed or is not installed");
      return;
    }
    state.SetIterationTime(cost.cpu_seconds);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["max_rss_MB"] = cost.max_rss_mb;
  state.counters["bench_rss_MB"] = parent_mb;
}

fs::path bridlewick_bin() {
  if (const char* named = std::getenv("TESSALOOM_BRIDLEWICK_BIN")) return named;
  return fs::path(self_path()).parent_path().parent_path() / "driver" / "bridlewick";
}

// `bridlewick run` of one turn whose stand-in replays the file, and jq over the file, in turns;
// the time is the run's wall time, jq's beside it.
void run_beside_jq(benchmark::State& state, const fs::path& file, std::string_view harness,
                   std::string_view format) {
  const auto bytes = static_cast<double>(fs::file_size(file));
  const std::string bin = std::string(harness) + "=" + inputs().stand_in(file).string();
  const std::vector<std::string> run = {bridlewick_bin().string(),
                                        "run",
                                        "--no-config",
                                        "--no-history",
                                        "--compact",
                                        "--harness",
                                        std::string(harness),
                                        "--output-format",
                                        std::string(format),
                                        "--bin",
                                        bin,
                                        "--prompt",
                                        "p"};
  double run_seconds = 0;
  double jq_seconds = 0;
  double peak_mb = 0;
  double jq_peak_mb = 0;
  for (auto _ : state) {
    const ChildCost jq = run_fresh({"jq", "-c", ".", file.string()}, false);
    const ChildCost turn = run_fresh(run, false);
    if (!jq.ok || !turn.ok) {
      state.SkipWithError(jq.ok ? "bridlewick run failed" : "jq failed or is not installed");
      return;
    }
    state.SetIterationTime(turn.wall_seconds);
    run_seconds += turn.wall_seconds;
    jq_seconds += jq.wall_seconds;
    peak_mb = std::max(peak_mb, turn.max_rss_mb);
    jq_peak_mb = std::max(jq_peak_mb, jq.max_rss_mb);
  }
  const double runs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(runs * bytes));
  state.counters["jq_wall_ms"] = jq_seconds / runs * 1000.0;
  state.counters["wall_to_jq"] = jq_seconds > 0 ? run_seconds / jq_seconds : 0;
  state.counters["max_rss_MB"] = peak_mb;
  state.counters["jq_max_rss_MB"] = jq_peak_mb;
  state.counters["rss_to_input"] = peak_mb * (1 << 20) / bytes;
  state.counters["bench_rss_MB"] = resident_mb();
}

void BM_RunClaudeStreamJsonBesideJq(benchmark::State& state) {
  run_beside_jq(state, inputs().claude, "claude-code", "stream-json");
}
void BM_RunCodexJsonLinesBesideJq(benchmark::State& state) {
  run_beside_jq(state, inputs().codex, "codex", "json");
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

// The fresh-process runs first, while the bench itself is still small.
BENCHMARK(BM_RunClaudeStreamJsonBesideJq)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_RunCodexJsonLinesBesideJq)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_StreamClaudeStreamJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_JqFreshClaudeStreamJson)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_StreamCodexJsonLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_JqFreshCodexJsonLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_MapClaudeStreamJson)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JqClaudeStreamJson)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_MapCodexJsonLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JqCodexJsonLines)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace

// `--map-once <stream-json|json> <file>` maps one file and exits: the fresh process the bench
// times. Anything else runs the benchmarks.
int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == kMapOnce) {
    const OutputFormat format =
        std::string_view(argv[2]) == "stream-json" ? OutputFormat::StreamJson : OutputFormat::Json;
    return stream_turn(argv[3], format) ? 0 : 1;
  }
  if (auto samples = base::testing::find_testdata(base::testing::TestdataSuite::harness_output);
      !samples) {
    const bool required = base::testing::testdata_required();
    std::fprintf(stderr, "harness_output_bench: %s, %s\n", required ? "failed" : "skipped",
                 samples.error().c_str());
    return required ? 1 : 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
