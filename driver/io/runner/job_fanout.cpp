// The job runner of every plain turn: scoped workers that take job indexes from one counter,
// the waves of a parallel run or batch, the warm-up fork of a batch, and the plain chain.
#include "driver/io/runner/job_fanout.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fs/os_error.hpp"

#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/runner/structured_output.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/io/history/history_writer.hpp"
#include "driver/io/turn/child_turn.hpp"

namespace bridlewick {
namespace {

// Ends the process for states the scheduling code rules out; being noreturn, it lets callers use
// the checked value straight after the test.
[[noreturn]] void invariant_broken(const char* what) {
  std::fprintf(stderr, "bridlewick: internal error: %s\n", what);
  std::abort();
}

// A limit of 0 means one worker, not unlimited ones. Otherwise the smaller number wins: a limit of
// 4 for 3 jobs gives 3, a limit of 2 gives 2.
std::size_t wave_workers(std::size_t max_parallel, std::size_t jobs) {
  return max_parallel == 0 ? 1 : std::min(max_parallel, jobs);
}

}  // namespace

// Indexes are not range-checked here: a non-empty `spec_of` needs an entry for each job, and each
// entry must be a valid index into `specs`.
std::vector<JobRun> run_fan_out(std::span<const TurnJob> jobs, std::span<const TurnSpec> specs,
                                std::span<const std::size_t> spec_of, std::size_t workers,
                                const JobRetryPolicy& policy, const TurnContext& context,
                                const StartWorker& start_worker) {
  // Each slot is written by the one worker that took its job and read only after every
  // worker was joined, so the slots need no lock of their own.
  std::vector<std::optional<JobRun>> slots(jobs.size());
  std::atomic<std::size_t> next_job{0};
  auto work = [&] {
    for (;;) {
      // The atomic add hands each index to exactly one worker. Each worker also draws one index
      // past the end before it returns, so 3 jobs on 2 workers leave the counter at 5.
      const std::size_t i = next_job.fetch_add(1);
      if (i >= jobs.size()) return;
      // With `spec_of` {2, 4}, job 1 runs with specs[4]; with it empty, job 1 runs with specs[1].
      const TurnSpec& spec = specs[spec_of.empty() ? i : spec_of[i]];
      slots[i] = run_job_with_retries(jobs[i], spec, policy, context);
    }
  };
  std::optional<std::string> refused;  // why a worker could not start
  if (!jobs.empty()) {
    // Declared in this inner block so that the threads are joined at its closing brace, before any
    // slot is read below.
    std::vector<std::jthread> threads;
    const std::size_t count = std::max<std::size_t>(1, std::min(workers, jobs.size()));
    threads.reserve(count);
    // The workers started take every job between them; the ones refused are not needed.
    for (std::size_t t = 0; t < count && !refused; ++t) {
      try {
        threads.push_back(start_worker ? start_worker(work) : std::jthread(work));
      } catch (const std::system_error& error) {
        // The first refusal also ends the starting loop through its `!refused` condition.
        refused = fmt::format("could not start the thread that runs the turn: {}",
                              base::os_error_text(error.code().value()));
      }
    }
  }  // joins every worker
  std::vector<JobRun> out;
  out.reserve(jobs.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // One started worker is enough to drain the counter, so a slot stays empty only when none
    // started. The count of 0 then records that the job never ran.
    if (!slots[i]) {
      if (!refused) invariant_broken("slot unfilled");
      out.push_back(JobRun{unstarted_turn_output(jobs[i], *refused), 0});
      continue;
    }
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

// Zero jobs give a plan holding one empty wave, which run_job_waves skips.
WavePlan single_wave_plan(std::size_t jobs) {
  std::vector<std::size_t> wave(jobs);
  for (std::size_t i = 0; i < jobs; ++i) wave[i] = i;
  return {std::move(wave)};
}

// For 4 jobs a warm-up gives {0} and {1, 2, 3}; a single job needs no second wave, and no jobs
// give an empty plan.
WavePlan plan_batch_waves(bool warm_up, std::size_t jobs) {
  if (jobs == 0) return {};
  if (!warm_up || jobs == 1) {
    return warm_up ? WavePlan{{0}} : single_wave_plan(jobs);
  }
  WavePlan plan{{0}, {}};
  for (std::size_t i = 1; i < jobs; ++i) plan[1].push_back(i);
  return plan;
}

// Each run_fan_out call joins its workers before returning, so a wave starts only once the one
// before it has finished.
std::vector<JobRun> run_job_waves(std::span<const TurnJob> jobs, std::span<const TurnSpec> specs,
                                  const JobRetryPolicy& policy, std::size_t max_parallel,
                                  const WavePlan& plan, const TurnContext& context) {
  std::vector<std::optional<JobRun>> outcomes(jobs.size());
  for (const auto& wave : plan) {
    if (wave.empty()) continue;
    std::vector<TurnJob> wave_jobs;
    wave_jobs.reserve(wave.size());
    for (std::size_t index : wave) {
      if (index >= jobs.size()) invariant_broken("every job is scheduled into exactly one wave");
      wave_jobs.push_back(jobs[index]);
    }
    // The wave's jobs were copied into a list of their own, so the wave itself serves as `spec_of`
    // to lead back to the full list: in wave {1, 2, 3}, job 0 runs with specs[1] and its outcome
    // lands in outcomes[1].
    auto runs = run_fan_out(wave_jobs, specs, wave, wave_workers(max_parallel, wave.size()), policy,
                            context);
    for (std::size_t k = 0; k < wave.size(); ++k) outcomes[wave[k]] = std::move(runs[k]);
  }
  std::vector<JobRun> out;
  out.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    // A job that the plan left out of its waves has no outcome and is caught here.
    if (!outcome) invariant_broken("every job is scheduled into exactly one wave");
    out.push_back(std::move(*outcome));
  }
  return out;
}

// Needs at least one job, since the warm-up takes the first without checking. `jobs` and `specs`
// are rewritten in place, so after a fork the caller's lists hold the commands that really ran.
WarmupBatch run_batch_with_warmup(std::vector<TurnJob>& jobs, std::vector<TurnSpec>& specs,
                                  const CompiledSchema* schema, std::uint32_t schema_max_retries,
                                  std::size_t max_parallel, const TurnContext& context) {
  JobRetryPolicy policy;
  policy.schema = schema;
  policy.schema_max_retries = schema_max_retries;
  policy.overload_retries = false;
  WarmupBatch batch;
  const std::size_t first_spec[] = {0};
  batch.outcomes = run_fan_out(std::span(jobs).first(1), specs, first_spec, 1, policy, context);
  if (batch.outcomes.size() != 1) invariant_broken("one warm-up outcome");
  if (jobs.size() == 1) return batch;

  // Refers into batch.outcomes, so it must not be used once the later outcomes are appended, which
  // may move the elements.
  const ChildTurnOutput& warm_up = batch.outcomes.front().output;
  // The session id comes from the reading when the turn has one, and is searched for in the raw
  // output only otherwise.
  const auto session =
      warm_up.reading ? warm_up.reading->session_id : extract_session_id(warm_up.stdout_text);
  if (session) {
    const std::optional<std::string_view> schema_text =
        schema ? std::optional<std::string_view>(schema->text) : std::nullopt;
    for (std::size_t j = 1; j < jobs.size(); ++j) {
      TurnSpec& spec = specs[j];
      spec.resume = *session;
      spec.fork = true;
      spec.system.reset();
      spec.system_file.reset();
      // The command is composed again because the spec changed after planning. Only the arguments
      // and stdin are replaced; the job's environment, directory and timeout stay as planned.
      HarnessCommand command = compose_harness_command(spec, schema_text);
      jobs[j].argv = std::move(command.argv);
      jobs[j].stdin_bytes = std::move(command.stdin_payload);
    }
    batch.forked = true;
  } else {
    // Without a session the remaining jobs keep their planned commands and still run, and `forked`
    // stays false.
    std::fputs(
        "bridlewick: warning: the batch warm-up exposed no session id to fork; the fan-out runs "
        "independently (no cache reuse).\n",
        stderr);
  }
  // The subspan below counts from 0 again, so this list maps its positions back to the specs: 3
  // jobs give {1, 2}.
  std::vector<std::size_t> rest_specs;
  for (std::size_t j = 1; j < jobs.size(); ++j) rest_specs.push_back(j);
  auto rest = run_fan_out(std::span(jobs).subspan(1), specs, rest_specs,
                          wave_workers(max_parallel, jobs.size() - 1), policy, context);
  // Appended behind the warm-up's outcome, so outcomes[j] still belongs to job j.
  for (auto& run : rest) batch.outcomes.push_back(std::move(run));
  return batch;
}

std::vector<RunResult> map_job_results(std::span<const PlannedJob> planned,
                                       std::span<const TurnJob> jobs, std::span<JobRun> outcomes,
                                       const CompiledSchema* schema) {
  std::vector<RunResult> results;
  results.reserve(planned.size());
  for (const PlannedJob& entry : planned) {
    if (const auto* ready = std::get_if<RunResult>(&entry)) {
      results.push_back(*ready);
      continue;
    }
    const auto& job = std::get<RunnableJob>(entry);
    // Outcomes are looked up by turn_index and so must be in the order of `jobs`, not of
    // `planned`.
    if (job.turn_index >= jobs.size() || job.turn_index >= outcomes.size()) {
      invariant_broken("a runnable job without its turn");
    }
    // Each runnable job has a turn of its own, so its output is handed over, not copied.
    JobRun& run = outcomes[job.turn_index];
    results.push_back(build_job_result(job, jobs[job.turn_index], std::move(run.output), schema,
                                       run.runs, run.earlier));
  }
  return results;
}

ChainOutput run_fallback_chain(std::span<const PlannedJob> planned, std::span<const TurnJob> jobs,
                               std::span<const TurnSpec> specs, const JobRetryPolicy& policy,
                               bool multi_model, const RunHistory* history,
                               std::span<const std::string> identities,
                               const TurnContext& context) {
  ChainOutput out;
  // Created up front, so the report is present even when the first entry's result stands.
  out.fallback.emplace();
  for (std::size_t i = 0; i < planned.size(); ++i) {
    JobHistory record;
    // The record stays without an id when there is no history or no identity at this position, but
    // is still stored to keep the two lists in step.
    if (history != nullptr && i < identities.size()) {
      record.history_id = append_history_pointer(*history, identities[i]);
    }
    RunResult result;
    if (const auto* ready = std::get_if<RunResult>(&planned[i])) {
      result = *ready;
    } else {
      const auto& job = std::get<RunnableJob>(planned[i]);
      const std::size_t j = job.turn_index;
      if (j >= jobs.size() || j >= specs.size())
        invariant_broken("a runnable job without its turn");
      // The fan-out sees a list of one job at position 0; this maps it back to its own spec j.
      const std::size_t spec_index[] = {j};
      auto runs = run_fan_out(jobs.subspan(j, 1), specs, spec_index, 1, policy, context);
      if (runs.size() != 1) invariant_broken("one job, one outcome");
      result = build_job_result(job, jobs[j], std::move(runs.front().output), policy.schema,
                                runs.front().runs, runs.front().earlier);
    }
    // Must come before the result is moved into the output on the next line, because it reads the
    // result and is handed the report.
    const bool fall = fall_through_reason(result, multi_model, *out.fallback);
    out.results.push_back(std::move(result));
    out.history_records.push_back(std::move(record));
    // Entries after a standing result are never reached: if the second of three stands, two
    // results and two history records come back.
    if (!fall) break;
  }
  return out;
}

}  // namespace bridlewick
