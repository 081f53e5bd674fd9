#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/domain/adapters/command/turn_command.hpp"
#include "driver/domain/history/run_history.hpp"
#include "driver/domain/runner/planned_job.hpp"
#include "driver/domain/runner/run_report.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/io/turn/job_retries.hpp"
#include "driver/io/turn/turn_context.hpp"

namespace bridlewick {

struct CompiledSchema;

// A list of waves, each a list of job indexes; every job is in exactly one wave.
using WavePlan = std::vector<std::vector<std::size_t>>;

// What a chain runner hands back: one result per entry it reached, one history slot per
// result, and the fallback report (absent when the runner was not asked to chain).
struct ChainOutput {
  std::vector<RunResult> results;
  std::vector<JobHistory> history_records;
  std::optional<FallbackReport> fallback;
};

// Starts one worker thread running `work`; a system that refuses throws std::system_error, as
// std::jthread's constructor does (the default). Replaceable so tests can refuse.
using StartWorker = std::function<std::jthread(std::function<void()> work)>;

// Runs the jobs on `workers` scoped threads (at least one), each taking the next job index
// from a shared counter and running it with its retries; job i runs with the turn
// description at `spec_of[i]` (or description i when `spec_of` is empty). One outcome per job,
// in job order; a job no worker started before a stop is reported never started. Workers the
// system refuses are not started; when none could be, every job ends as a spawn error naming
// the cause, and the process goes on.
std::vector<JobRun> run_fan_out(std::span<const TurnJob> jobs, std::span<const TurnSpec> specs,
                                std::span<const std::size_t> spec_of, std::size_t workers,
                                const JobRetryPolicy& policy, const TurnContext& context,
                                const StartWorker& start_worker = {});

// One wave of the jobs 0..n-1 in order (none for 0 jobs).
WavePlan single_wave_plan(std::size_t jobs);

// With a warm-up wanted: the first job alone, then the rest together; otherwise one wave.
WavePlan plan_batch_waves(bool warm_up, std::size_t jobs);

// The waves one after another, each on min(max_parallel, its size) workers (one for a
// max_parallel of 0). The outcomes land at their jobs' indexes.
std::vector<JobRun> run_job_waves(std::span<const TurnJob> jobs, std::span<const TurnSpec> specs,
                                  const JobRetryPolicy& policy, std::size_t max_parallel,
                                  const WavePlan& plan, const TurnContext& context);

// A batch that forks its later prompts from the first prompt's session: the first job alone,
// then, when its output named a session, jobs 1.. rewritten to resume and fork it (without a
// system prompt) and run together. None of these turns is retried for an overload.
struct WarmupBatch {
  std::vector<JobRun> outcomes;
  bool forked = false;
};
WarmupBatch run_batch_with_warmup(std::vector<TurnJob>& jobs, std::vector<TurnSpec>& specs,
                                  const CompiledSchema* schema, std::uint32_t schema_max_retries,
                                  std::size_t max_parallel, const TurnContext& context);

// One result per planned job: a finished entry as it is, a runnable one built from its job's
// outcome with the outcome's run count as its attempts. The outcomes' outputs are taken.
std::vector<RunResult> map_job_results(std::span<const PlannedJob> planned,
                                       std::span<const TurnJob> jobs, std::span<JobRun> outcomes,
                                       const CompiledSchema* schema);

// The chain of plain turns: each entry in order (a pointer line first when there is a
// history), a runnable one on one worker with its retries, until an entry's result stands.
ChainOutput run_fallback_chain(std::span<const PlannedJob> planned, std::span<const TurnJob> jobs,
                               std::span<const TurnSpec> specs, const JobRetryPolicy& policy,
                               bool multi_model, const RunHistory* history,
                               std::span<const std::string> identities, const TurnContext& context);

}  // namespace bridlewick
