// One job's turn with its overload reruns and schema re-asks: the loop every plain-turn
// worker runs for the job it took.
#include "driver/io/turn/job_retries.hpp"

#include <algorithm>
#include <thread>

#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/runner/structured_output.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/io/turn/child_turn.hpp"

namespace bridlewick {
namespace {

// Only the command line and the stdin bytes change; whatever else the job carries is copied, so a
// rerun keeps the first run's other settings.
TurnJob rerun_of(const TurnJob& job, HarnessCommand command) {
  TurnJob next = job;
  next.argv = std::move(command.argv);
  next.stdin_bytes = std::move(command.stdin_payload);
  return next;
}

// One run of the job's turn, its output read line by line as it arrives.
ChildTurnOutput run_read_turn(const TurnJob& job, const TurnSpec& spec,
                              const TurnContext& context) {
  // Each run gets a fresh reader, so nothing read from an earlier attempt reaches the next one.
  // `streams` holds only a pointer to it, so the reader must stay in this frame until the turn
  // returns.
  TurnOutputReader reader = turn_output_reader_for(*spec.descriptor, spec.output_format);
  TurnStreams streams;
  streams.reader = &reader;
  return run_child_turn(job, context, streams);
}

}  // namespace

std::chrono::milliseconds overload_backoff(std::uint32_t k) {
  // Both 0 and 1 mean no doubling. The cap of 31 keeps the shift within 64 bits for a huge `k`; k
  // = 4 gives 100 << 3 = 800 ms, and k = 5 gives 1600, cut to 1000 below.
  const std::uint32_t doublings = std::min<std::uint32_t>(k == 0 ? 0 : k - 1, 31);
  const std::uint64_t ms = std::uint64_t{100} << doublings;
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 1000));
}

void wait_overload_backoff(std::uint32_t k, const BackoffSleep& sleep) {
  const auto backoff = overload_backoff(k);
  // Calling an empty std::function throws, so an unset `sleep` falls back to blocking this thread.
  if (sleep) {
    sleep(backoff);
  } else {
    std::this_thread::sleep_for(backoff);
  }
}

JobRun run_job_with_retries(const TurnJob& job, const TurnSpec& spec, const JobRetryPolicy& policy,
                            const TurnContext& context) {
  if (turn_stop_requested(context)) return {cancelled_turn_output(job), 0};
  JobRun run{run_read_turn(job, spec, context), 1};
  // Stopped before its prompt reached the tool: the turn never ran.
  if (!run.output.prompt_sent) run.runs = 0;
  if (turn_stop_requested(context)) return run;
  // The two bounds are counted apart: with both at 2, a job can run up to 1 + 2 + 2 = 5 times.
  std::uint32_t overload_reruns = 0;
  std::uint32_t schema_reasks = 0;
  const std::optional<std::string_view> schema_text =
      policy.schema ? std::optional<std::string_view>(policy.schema->text) : std::nullopt;
  for (;;) {
    const bool overloaded =
        is_overloaded_without_work(*spec.descriptor, spec.output_format, run.output);
    std::optional<HarnessCommand> next;
    if (policy.overload_retries && overloaded &&
        overload_reruns + 1 <= policy.server_overloaded_max_retries) {
      wait_overload_backoff(overload_reruns + 1, policy.sleep);
      next = compose_harness_command(spec, schema_text);
      // With overload retries on, an overloaded turn is not re-asked even once its reruns are
      // spent: `next` stays empty and that turn is returned. With them off, it may be re-asked
      // here.
      ++overload_reruns;
    } else if (policy.schema && !(policy.overload_retries && overloaded)) {
      next = build_schema_retry_invocation(spec, *policy.schema, schema_reasks + 1,
                                           policy.schema_max_retries, run.output);
      if (next) ++schema_reasks;
    }
    if (!next) return run;
    // The spend must be taken before the next line overwrites the output it is read from.
    run.earlier.push_back(run_spend_of(run.output));
    // Built from the original `job`, not from the previous rerun.
    run.output = run_read_turn(rerun_of(job, std::move(*next)), spec, context);
    ++run.runs;
    if (turn_stop_requested(context)) return run;
  }
}

}  // namespace bridlewick
