// The controlled dispatch of the run entry: the server turn of a harness that serves its own
// API, and the controlled-turn loop for every other controlled candidate.
#include "driver/io/runner/controlled_dispatch.hpp"

#include <algorithm>

#include "driver/domain/runner/turn_result.hpp"
#include "driver/io/control/dialogue_report.hpp"
#include "driver/io/turn/job_retries.hpp"

namespace bridlewick {
namespace {

// Leaves `index` at the job's place in `planned`, which counts finished results too and so can
// differ from its turn_index: a runnable job behind one finished result has index 1 but turn_index
// 0. With nothing runnable it returns null and `index` equals planned.size().
const RunnableJob* first_runnable(std::span<const PlannedJob> planned, std::size_t& index) {
  for (index = 0; index < planned.size(); ++index) {
    if (const auto* job = std::get_if<RunnableJob>(&planned[index])) return job;
  }
  return nullptr;
}

// A finished result copied (the planned jobs stay for a later attempt), a runnable job's
// result from `run`, in job order.
template <class Run>
std::vector<RunResult> results_in_job_order(std::span<const PlannedJob> planned, const Run& run) {
  std::vector<RunResult> results;
  for (const PlannedJob& entry : planned) {
    if (const auto* ready = std::get_if<RunResult>(&entry)) {
      results.push_back(*ready);
    } else {
      results.push_back(run(std::get<RunnableJob>(entry)));
    }
  }
  return results;
}

}  // namespace

std::vector<RunResult> dispatch_server_turns(std::span<const PlannedJob> planned,
                                             std::span<const TurnJob> jobs,
                                             const LiveControl& control,
                                             const TurnContext& context) {
  std::string prompt;
  // Only the front prompt is used, for a single candidate; an empty list, or a front entry without
  // a prompt, leaves the text empty.
  if (!control.prompts.empty() && control.prompts.front()) prompt = *control.prompts.front();
  return results_in_job_order(planned, [&](const RunnableJob& job) {
    // The turn is found by turn_index, not by position in `planned`, because finished results have
    // no TurnJob.
    return run_server_job(job, jobs[job.turn_index], control, prompt, context);
  });
}

std::vector<RunResult> map_controlled_results(std::span<const PlannedJob> planned,
                                              std::span<const TurnJob> jobs,
                                              const ChildTurnOutput& output,
                                              const CompiledSchema* schema, std::uint32_t attempt,
                                              const LiveTurn& live) {
  return results_in_job_order(planned, [&](const RunnableJob& job) {
    RunResult result = build_job_result(job, jobs[job.turn_index], output, schema, attempt);
    // The dialogue is read from `live` here, so its control must still be open for the turn that
    // produced `output`.
    report_dialogue_turn(result, live);
    return result;
  });
}

std::vector<RunResult> run_controlled_loop(
    std::span<const PlannedJob> planned, std::span<const TurnJob> jobs,
    std::span<const std::string> identities, const LiveControl& control,
    const CompiledSchema* schema, std::uint32_t server_overloaded_max_retries,
    const TurnContext& context, const std::function<void(std::chrono::milliseconds)>& sleep) {
  std::size_t index = 0;
  const RunnableJob* job = first_runnable(planned, index);
  // With no runnable job every entry is a finished result, so the empty output and the attempt of
  // 1 go unread and no turn is opened. The live turn must be set even then, as it is dereferenced.
  if (job == nullptr) {
    return map_controlled_results(planned, jobs, {}, schema, 1, *control.context.live_turn);
  }
  const std::string identity = index < identities.size() ? identities[index] : std::string();
  LiveTurn& live = *control.context.live_turn;
  // The job's result after a rerun counts the runs before it, which did no work.
  WorklessRuns earlier;
  // Each attempt opens control on the same live turn, runs the child, maps the results and ends
  // control, so a rerun starts from a newly opened turn.
  auto attempt_turn = [&](std::uint32_t attempt) {
    const std::optional<TurnControlContext> opened =
        open_job_control(control, *job, identity, index);
    const TurnControlContext turn_control =
        opened ? *opened : TurnControlContext{&live, std::string()};
    const ChildTurnOutput output =
        run_controlled_turn(jobs[job->turn_index], turn_control, context);
    // A turn stopped before its prompt reached its tool never ran.
    std::vector<RunResult> results = map_controlled_results(planned, jobs, output, schema,
                                                            output.prompt_sent ? attempt : 0, live);
    // Control ends only after the mapping above has read the dialogue, and before another attempt
    // can open it again.
    live.end_turn_control();
    // `earlier` lives outside the lambda so that it spans the attempts; only the result at this
    // job's own position takes its counts.
    if (index < results.size()) earlier.count_into(results[index]);
    return results;
  };
  auto overloaded = [](const std::vector<RunResult>& results) {
    // Both conditions must hold: an overloaded turn that already did some work is not rerun, since
    // a rerun could repeat that work.
    return std::any_of(results.begin(), results.end(), [](const RunResult& r) {
      return r.failure_kind == FailureKind::ServerOverloaded && shows_no_work(r);
    });
  };
  // The limit counts reruns, not runs: a value of 2 allows up to three turns.
  std::vector<RunResult> results =
      rerun_while_overloaded(attempt_turn, overloaded, server_overloaded_max_retries, sleep);
  return results;
}

}  // namespace bridlewick
