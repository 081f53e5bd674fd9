// Driver overhead of one harness turn: a stand-in that answers at once, run alone (spawn,
// read its output, reap it) and run as a driver turn (the child turn with its reader threads
// and sliced wait, then the turn-result builder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/io/turn/child_turn.hpp"
#include "base/json/json.hpp"

extern char** environ;

namespace {

constexpr const char* kStandin = "/bin/echo";
constexpr const char* kAnswer =
    R"({"type":"result","result":"ok","session_id":"s-1","usage":{"input_tokens":10,"output_tokens":2}})";

// The stand-in with nothing around it: spawn, read stdout to its end, reap.
void BM_StandinAlone(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(kStandin), const_cast<char*>(kAnswer), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, kStandin, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[8192];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StandinAlone)->Unit(benchmark::kMillisecond);

// The same stand-in as one driver turn, read into its RunResult.
void BM_DriverTurn(benchmark::State& state) {
  const bridlewick::HarnessDescriptor& claude = *bridlewick::find_harness_descriptor("claude-code");
  bridlewick::TurnJob job;
  job.argv = {kStandin, kAnswer};
  for (auto _ : state) {
    bridlewick::ChildTurnOutput output = bridlewick::run_child_turn(job, {});
    bridlewick::RunResult result =
        bridlewick::build_turn_result(claude, kStandin, job.argv, "prompt", std::nullopt,
                                      bridlewick::OutputFormat::Json, output, nullptr, 1);
    if (result.status != bridlewick::TurnStatus::Ok || !result.text) std::abort();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DriverTurn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
