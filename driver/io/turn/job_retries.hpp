#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "driver/domain/adapters/command/turn_command.hpp"
#include "driver/domain/runner/child_turn_output.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/domain/runner/turn_spend.hpp"
#include "driver/io/turn/turn_context.hpp"

namespace bridlewick {

struct CompiledSchema;

// Waits out an overload backoff; replaceable so tests need not sleep.
using BackoffSleep = std::function<void(std::chrono::milliseconds)>;

// How one job's turn is retried: reruns of an overload without work (with their backoff) and
// re-asks of a missing or invalid structured answer, each up to its bound.
struct JobRetryPolicy {
  const CompiledSchema* schema = nullptr;  // no schema: no re-asks
  std::uint32_t schema_max_retries = 2;
  std::uint32_t server_overloaded_max_retries = 2;
  bool overload_retries = true;  // false for a batch's warm-up and its later jobs
  // Waits out an overload backoff; replaceable so tests need not sleep.
  BackoffSleep sleep;
};

// The last turn of a job, how many times its turn ran, and what each run before the last spent.
struct JobRun {
  ChildTurnOutput output;
  std::uint32_t runs = 0;
  std::vector<RunSpend> earlier;
};

// The backoff before overload rerun k (from 1): 100 ms doubling per rerun, at most 1 s.
std::chrono::milliseconds overload_backoff(std::uint32_t k);

// Waits out the backoff before overload rerun k, through `sleep` when one is given.
void wait_overload_backoff(std::uint32_t k, const BackoffSleep& sleep);

// The overload reruns of a turn: `run(attempt)` (attempt from 1) once, then again after each
// backoff while `overloaded(turn)` says its server was overloaded without any work done, at
// most `max_reruns` times. Answers the last turn.
template <class Run, class Overloaded>
auto rerun_while_overloaded(const Run& run, const Overloaded& overloaded, std::uint32_t max_reruns,
                            const BackoffSleep& sleep) {
  auto turn = run(std::uint32_t{1});
  for (std::uint32_t k = 1; k <= max_reruns && overloaded(turn); ++k) {
    wait_overload_backoff(k, sleep);
    turn = run(k + 1);
  }
  return turn;
}

// Runs the job's turn once and then its retries: an overload without work is rerun with the
// same command, a missing or invalid answer is re-asked with the retry note, until a bound is
// reached, the turn stands, or the stop flag or the process-wide cancellation is raised. A job
// the run was stopped before is reported as never started, with 0 runs.
JobRun run_job_with_retries(const TurnJob& job, const TurnSpec& spec, const JobRetryPolicy& policy,
                            const TurnContext& context);

}  // namespace bridlewick
