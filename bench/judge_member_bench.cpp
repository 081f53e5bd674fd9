// The judge member's own cost, run through the built program, each figure beside its anchor in
// the same run:
// - a judge member of 10 worker turns whose worker (a stand-in harness behind the built
//   `bridlewick`), supervisor and judge answer at once: `tessaloom run`'s time per turn, beside
//   the same turns' `bridlewick run` commands and the same supervisor and judge requests started
//   alone; what is left is the program's own time per turn, and its own CPU time per turn;
// - 20 paced judge members holding between turns for an hour: the program's CPU (percent of one
//   core), its threads' wake-ups per second and its resident memory, beside what the members'
//   heartbeats alone cost (20 heartbeat writers rewriting their file every 500 ms) and beside
//   this process with 20 threads blocked without a timeout.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/run/heartbeat_writer.hpp"
#include "base/proc/child_process.hpp"
#include "bench/idle_cost.hpp"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

constexpr int kTurns = 10;

// Answers like the agent CLI's stream-json output at once: a result with usage, its text
// different every turn (equal short replies in a row would settle the conversation early).
constexpr const char* kStandInHarness = R"sh(#!/bin/sh
s="bench-$$"
printf '%s\n' "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"$s\",\"model\":\"stand-in\"}"
printf '%s\n' "{\"type\":\"assistant\",\"session_id\":\"$s\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"Done with $s.\"}]}}"
printf '%s\n' "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Done with $s.\",\"session_id\":\"$s\",\"usage\":{\"input_tokens\":10,\"output_tokens\":2}}"
)sh";

// Supervisor and judge at once: the supervisor continues until the worker has answered
// $TURNS times (never when it is 0), the judge passes.
constexpr const char* kStandInJudge = R"sh(#!/bin/sh
req=$(cat)
case "$req" in
  '{"op":"supervisor"'*)
    n=$(printf '%s' "$req" | grep -o '"role":"assistant"' | wc -l)
    if [ "$TURNS" -gt 0 ] && [ "$n" -ge "$TURNS" ]; then
      printf '%s\n' '{"completion":true,"reason":"done"}'
    else
      printf '%s\n' '{"completion":false,"message":"Go on.","reason":"more"}'
    fi ;;
  *) printf '%s\n' '{"value":true,"reason":"met"}' ;;
esac
)sh";

// Records each `bridlewick run` it stands in for (arguments, directory, input) and runs it.
constexpr const char* kRecordingDriver = R"sh(#!/bin/sh
d="$RECORD_DIR/$(date +%s%N)-$$"
mkdir -p "$d"
for a in "$@"; do printf '%s\0' "$a"; done > "$d/args"
pwd > "$d/cwd"
tee "$d/stdin" | "$REAL_BRIDLEWICK" "$@"
)sh";

fs::path built(const char* relative) {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / relative;
}

fs::path tessaloom_bin() {
  return TESSALOOM_BIN;
}
fs::path bridlewick_bin() {
  return built("driver/bridlewick");
}

void write_text(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A scratch directory with the stand-ins and a graph of `members` judge members.
struct Scene {
  fs::path dir;

  Scene(int members, const std::string& member_extra) {
    std::string pattern = (fs::temp_directory_path() / "judge-member-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    write_text(dir / "bin" / "claude", kStandInHarness, true);
    write_text(dir / "judge.sh", kStandInJudge, true);
    write_text(dir / "record.sh", kRecordingDriver, true);
    write_text(dir / "worker.toml", "harnesses = [\"claude-code\"]\n");
    write_text(dir / "base.yaml",
               "user: {done_when: it is done}\nevals: [{criterion: it is short}]\n");
    std::string graph = "version: 10\nname: bench\nmembers:\n";
    for (int i = 0; i < members; ++i) {
      graph += fmt::format(
          "  m{:02}:\n    kind: vantorel\n    base_config: base.yaml\n"
          "    agent: {{bridlewick_config: worker.toml}}\n"
          "    judge: [{{command: [sh, '{}']}}]\n    mode: auto\n    max_turns: {}\n"
          "    task: Go.\n{}",
          i, (dir / "judge.sh").string(), kTurns, member_extra);
    }
    write_text(dir / "graph.yaml", graph);
  }
  ~Scene() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  EnvPairs env(const std::string& turns, const fs::path& driver) const {
    const char* path = std::getenv("PATH");
    return {{"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"HOME", dir.string()},
            {"XDG_STATE_HOME", (dir / "state").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"TESSALOOM_STATE_DIR", (dir / "runs").string()},
            {"TESSALOOM_BRIDLEWICK_BIN", driver.string()},
            {"TURNS", turns}};
  }

  base::ChildSpec run_spec(const std::string& turns, const fs::path& driver) const {
    base::ChildSpec spec;
    spec.program = tessaloom_bin().string();
    spec.args = {"run", "graph.yaml", "--task", "bench"};
    spec.env_add = env(turns, driver);
    spec.cwd = dir;
    spec.stdout_mode = base::ChildStdio::null;
    spec.stderr_mode = base::ChildStdio::null;
    return spec;
  }
};

double ms_since(SteadyClock::time_point from) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - from).count();
}

// Waits (up to two minutes) for the child to end without reaping it, then reads its CPU time.
std::uint64_t cpu_micros_when_ended(pid_t pid) {
  const auto deadline = SteadyClock::now() + std::chrono::minutes(2);
  while (SteadyClock::now() < deadline) {
    const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z')) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return idle_cost::cpu_micros_of(pid);
}

// One recorded `bridlewick run`: its arguments, directory and input.
struct RecordedTurn {
  std::vector<std::string> args;
  fs::path cwd;
  std::string input;
};

std::vector<RecordedTurn> read_recorded_turns(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  std::vector<RecordedTurn> turns;
  for (const auto& entry : entries) {
    RecordedTurn turn;
    const std::string args = read_text(entry / "args");
    for (std::size_t start = 0; start < args.size();) {
      const auto end = args.find('\0', start);
      turn.args.push_back(args.substr(start, end - start));
      start = end + 1;
    }
    std::string cwd = read_text(entry / "cwd");
    if (!cwd.empty() && cwd.back() == '\n') cwd.pop_back();
    turn.cwd = cwd;
    turn.input = read_text(entry / "stdin");
    turns.push_back(std::move(turn));
  }
  return turns;
}

// The supervisor's and judge's requests of a 10-turn conversation, as the stand-in gets them.
std::vector<std::string> judge_requests() {
  std::vector<std::string> requests;
  std::string messages;
  for (int turn = 1; turn <= kTurns; ++turn) {
    messages += std::string(messages.empty() ? "" : ",") +
                R"({"role":"user","content":"Go on."},{"role":"assistant","content":"Done."})";
    requests.push_back(R"({"op":"supervisor","task":"Go.","messages":[)" + messages + "]}");
  }
  for (const char* criterion : {"it is done", "it is short"}) {
    requests.push_back(fmt::format(R"({{"op":"judge","kind":"boolean","criterion":"{}",)"
                                   R"("messages":[{}]}})",
                                   criterion, messages));
  }
  return requests;
}

void BM_JudgeMemberTenTurns(benchmark::State& state) {
  Scene scene(1, "");
  // A recording run first: the same turns' driver commands, to be started alone below.
  base::ChildSpec recording = scene.run_spec(std::to_string(kTurns), scene.dir / "record.sh");
  recording.env_add.emplace_back("RECORD_DIR", (scene.dir / "recorded").string());
  recording.env_add.emplace_back("REAL_BRIDLEWICK", bridlewick_bin().string());
  auto recorded = base::run_captured(recording, std::nullopt, std::chrono::seconds(120));
  if (!recorded || !recorded->status.exited_with(0)) {
    state.SkipWithError("the recording run did not settle");
    return;
  }
  const auto turns = read_recorded_turns(scene.dir / "recorded");
  if (turns.size() != static_cast<std::size_t>(kTurns)) {
    state.SkipWithError(
        fmt::format("{} driver turns were recorded, not {}", turns.size(), kTurns).c_str());
    return;
  }
  const auto requests = judge_requests();

  double run_ms = 0;
  double own_cpu_ms = 0;
  double driver_ms = 0;
  double judge_ms = 0;
  for (auto _ : state) {
    const auto begun = SteadyClock::now();
    auto child =
        base::ChildProcess::spawn(scene.run_spec(std::to_string(kTurns), bridlewick_bin()));
    if (!child) {
      state.SkipWithError("the run could not start");
      return;
    }
    // The program's own CPU time is read while it is a zombie, before it is reaped: its
    // children's time is not in it, and a loaded machine does not inflate it as it does wall time.
    const auto own_cpu = cpu_micros_when_ended(child->pid());
    auto status = child->wait();
    run_ms += ms_since(begun);
    own_cpu_ms += static_cast<double>(own_cpu) / 1000.0;
    if (!status || !status->exited_with(0)) {
      state.SkipWithError("the run did not settle");
      return;
    }

    const auto driver_begun = SteadyClock::now();
    for (const auto& turn : turns) {
      base::ChildSpec spec;
      spec.program = bridlewick_bin().string();
      spec.args = turn.args;
      spec.cwd = turn.cwd;
      spec.env_add = scene.env(std::to_string(kTurns), bridlewick_bin());
      spec.stdin_mode = base::ChildStdio::pipe;
      auto alone = base::run_captured(spec, turn.input, std::chrono::seconds(30));
      if (!alone) {
        state.SkipWithError("a driver turn could not be started alone");
        return;
      }
    }
    driver_ms += ms_since(driver_begun);

    const auto judge_begun = SteadyClock::now();
    for (const auto& request : requests) {
      base::ChildSpec spec;
      spec.program = "sh";
      spec.args = {(scene.dir / "judge.sh").string()};
      spec.env_add = {{"TURNS", std::to_string(kTurns)}};
      spec.stdin_mode = base::ChildStdio::pipe;
      (void)base::run_captured(spec, request + "\n", std::chrono::seconds(30));
    }
    judge_ms += ms_since(judge_begun);
  }
  const double per_turn = static_cast<double>(state.iterations()) * kTurns;
  state.counters["run_ms_per_turn"] = run_ms / per_turn;
  state.counters["bridlewick_alone_ms_per_turn"] = driver_ms / per_turn;
  state.counters["judge_commands_alone_ms_per_turn"] = judge_ms / per_turn;
  state.counters["own_ms_per_turn"] = (run_ms - driver_ms - judge_ms) / per_turn;
  state.counters["own_cpu_ms_per_turn"] = own_cpu_ms / per_turn;
}
BENCHMARK(BM_JudgeMemberTenTurns)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// How many supervisor turns have ended in the run's events (each paced member then holds).
int holds_begun(const fs::path& runs) {
  int holds = 0;
  std::error_code ignored;
  for (const auto& run : fs::directory_iterator(runs, ignored)) {
    std::istringstream events(read_text(run.path() / "events.jsonl"));
    for (std::string line; std::getline(events, line);) {
      if (line.find(R"("kind":"turn-completed")") != std::string::npos &&
          line.find(R"("role":"user")") != std::string::npos) {
        ++holds;
      }
    }
  }
  return holds;
}

void BM_TwentyPacedJudgeMembersWaiting(benchmark::State& state) {
  // Each member takes one turn and holds, its next turn an hour away.
  Scene scene(20, "    schedule: {every: 3600, start_after: 0}\n    background: false\n");
  for (auto _ : state) {
    auto child = base::ChildProcess::spawn(scene.run_spec("0", bridlewick_bin()));
    if (!child) {
      state.SkipWithError("the run could not start");
      return;
    }
    const auto deadline = SteadyClock::now() + std::chrono::seconds(120);
    while (holds_begun(scene.dir / "runs") < 20 && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (holds_begun(scene.dir / "runs") < 20) {
      state.SkipWithError("the members never all held");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // settle into waiting
    idle_cost::measure_idle(state, child->pid(), std::chrono::seconds(5), 20);
    ::kill(child->pid(), SIGTERM);
    (void)child->wait_for(std::chrono::seconds(30));
  }
}
BENCHMARK(BM_TwentyPacedJudgeMembersWaiting)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The floor a waiting judge member cannot go below: its heartbeat, which the liveness rules ask
// for twice a second. This process with 20 heartbeat writers, one per member directory, started
// spread over one beat as members' writers start at their own times: beats that fall together
// cost less each than beats apart, which would flatter the anchor.
void BM_TwentyHeartbeatsAlone(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "judge-member-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  for (auto _ : state) {
    std::vector<std::unique_ptr<tessaloom::HeartbeatWriter>> writers;
    for (int i = 0; i < 20; ++i) {
      const fs::path member_dir = dir / fmt::format("m{:02}", i);
      fs::create_directories(member_dir);
      writers.push_back(tessaloom::spawn_heartbeat_writer(member_dir, SteadyClock::now()));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // as the members settle
    idle_cost::measure_idle(state, ::getpid(), std::chrono::seconds(5), 20);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_TwentyHeartbeatsAlone)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The anchor: this process with 20 threads blocked on a condition without a timeout.
void BM_TwentyThreadsBlockedWithoutTimeout(benchmark::State& state) {
  idle_cost::run_blocked_threads_anchor(state);
}
BENCHMARK(BM_TwentyThreadsBlockedWithoutTimeout)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
