// The plain child turn: one TurnJob run to its end and reported as a ChildTurnOutput, with
// the clocks read once at the start so chunk times stay ordered.
#include "driver/io/turn/child_turn.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/io/turn/cancel_signals.hpp"

namespace bridlewick {

unsigned __int128 elapsed_ms(MonoClock::time_point from, MonoClock::time_point to) {
  if (to <= from) return 0;
  return static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A wall clock before 1970 counts as 0.
std::int64_t wall_ms_now() {
  return std::max<std::int64_t>(base::unix_millis_now(), 0);
}

std::optional<MonoClock::time_point> deadline_after(MonoClock::time_point start,
                                                    std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return std::nullopt;
  if (timeout > MonoClock::time_point::max() - start) return std::nullopt;
  return start + timeout;
}

void record_exit(ChildTurnOutput& out, int raw_status) {
  if ((raw_status & 0x7f) != 0) {
    out.status = TurnStatus::Nonzero;
    return;
  }
  out.exit_code = (raw_status >> 8) & 0xff;
  out.status = *out.exit_code == 0 ? TurnStatus::Ok : TurnStatus::Nonzero;
}

std::string spawn_error_message(std::string_view program, std::string_view cause) {
  return fmt::format(
      "failed to spawn `{}`: {}. Suggestion: check the binary exists and is executable (try "
      "`bridlewick detect`)",
      program, cause);
}

std::string wait_failed_message(std::string_view program) {
  return fmt::format("`{}` could not be waited on", program);
}

std::string cancelled_message(std::string_view program) {
  return fmt::format(
      "`{}` was cancelled: bridlewick terminated it and its descendants before it finished. "
      "Suggestion: re-run when the work should complete",
      program);
}

std::string timeout_message(std::string_view program, std::uint64_t seconds) {
  return fmt::format(
      "`{}` exceeded the {}s timeout and was killed. Suggestion: raise --timeout or simplify the "
      "prompt",
      program, seconds);
}

std::pair<std::string, std::vector<std::string>> split_argv(const std::vector<std::string>& argv) {
  return {argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end())};
}

std::vector<TimedChunk> timed_chunks(MonoClock::time_point start, std::int64_t start_unix_ms,
                                     std::span<const OutputChunk> chunks) {
  std::vector<TimedChunk> out;
  out.reserve(chunks.size());
  for (const OutputChunk& chunk : chunks) {
    const unsigned __int128 elapsed = elapsed_ms(start, chunk.at);
    out.push_back(TimedChunk{
        elapsed,
        base::format_rfc3339_millis_u128(static_cast<unsigned __int128>(start_unix_ms) + elapsed),
        chunk.bytes});
  }
  return out;
}

namespace {

// A turn whose stdout is read as it arrives keeps at most this much of it waiting unread.
constexpr std::size_t kObservedQueueBytes = std::size_t{1} << 20;

// Waits for the child as `wait_child_slices` does, receiving its output during each slice, so a
// stream whose queue is limited never holds the child back while the turn only waits.
WaitOutcome wait_child_receiving(LiveProcess& process,
                                 std::optional<MonoClock::time_point> deadline,
                                 const std::atomic<bool>* stop_flag) {
  auto stopped = [&] { return stop_flag && stop_flag->load(); };
  if (stopped()) return {WaitOutcome::Kind::Cancelled, 0};
  base::ChildProcess& child = *process.child;
  for (;;) {
    if (cancel_requested()) return {WaitOutcome::Kind::Cancelled, 0};
    const auto now = MonoClock::now();
    if (deadline && *deadline <= now) return {WaitOutcome::Kind::DeadlinePassed, 0};
    auto slice_end = now + kWaitSlice;
    if (deadline && *deadline < slice_end) slice_end = *deadline;
    drain_child_output(process, slice_end);
    const auto left = std::max(slice_end - MonoClock::now(), MonoClock::duration::zero());
    auto ended = child.wait_for(left);
    if (!ended) return {WaitOutcome::Kind::WaitFailed, 0};
    if (*ended) return {WaitOutcome::Kind::Exited, child.raw_status().value_or(0)};
    if (stopped()) return {WaitOutcome::Kind::Cancelled, 0};
  }
}

}  // namespace

void observe_stdout(LiveProcess& process, TurnOutputReader& reader, MonoClock::time_point start,
                    std::int64_t start_unix_ms, bool hold_back) {
  if (hold_back) process.stdout_stream.limit_queue(kObservedQueueBytes);
  process.stdout_stream.observer = [&reader, start, start_unix_ms](const OutputChunk& chunk) {
    const unsigned __int128 elapsed = elapsed_ms(start, chunk.at);
    reader.feed(
        chunk.bytes, elapsed,
        base::format_rfc3339_millis_u128(static_cast<unsigned __int128>(start_unix_ms) + elapsed));
  };
}

void finish_turn_output(ChildTurnOutput& out, LiveProcess process, bool force,
                        MonoClock::time_point start, std::int64_t start_ms,
                        TurnOutputReader* reader) {
  CapturedOutput captured = finish_child(std::move(process), force);
  out.duration_ms = elapsed_ms(start, MonoClock::now());
  out.stdout_text = std::move(captured.stdout_text);
  out.stderr_text = std::move(captured.stderr_text);
  out.chunks = timed_chunks(start, start_ms, captured.chunks);
  out.finished_at = base::format_rfc3339_millis(wall_ms_now());
  if (reader != nullptr) {
    out.reading = std::make_shared<const TurnOutputReading>(
        reader->finish(out.stdout_text, captured.stdout_whole));
  }
}

ChildTurnOutput run_child_turn(const TurnJob& job, const TurnContext& context,
                               TurnOutputReader* reader) {
  const auto start = MonoClock::now();
  const std::int64_t start_ms = wall_ms_now();
  ChildTurnOutput out;
  out.started_at = base::format_rfc3339_millis(start_ms);
  const std::string& program = job.argv.front();

  auto finish_now = [&] {
    out.duration_ms = elapsed_ms(start, MonoClock::now());
    out.finished_at = base::format_rfc3339_millis(wall_ms_now());
  };
  auto spawn_failed = [&](const OsError& error) {
    out.status = TurnStatus::SpawnError;
    out.error = spawn_error_message(program, render_os_error(error));
    finish_now();
    return out;
  };

  auto spawned =
      spawn_child(build_child_command(job, job.stdin_bytes ? StdinMode::Piped : StdinMode::Null),
                  context.spawn_hook);
  if (!spawned) return spawn_failed(spawned.error());
  LiveProcess process = std::move(*spawned);
  if (reader != nullptr) observe_stdout(process, *reader, start, start_ms, true);
  if (job.stdin_bytes) {
    // A writer that cannot start leaves the child waiting for input it will never get: the
    // turn cannot go on, and dropping the process stops the child.
    if (auto writing = spawn_stdin_writer(process, *job.stdin_bytes); !writing) {
      return spawn_failed(writing.error());
    }
  }

  const std::optional<MonoClock::time_point> deadline = deadline_after(start, job.timeout);
  const WaitOutcome outcome = reader != nullptr
                                  ? wait_child_receiving(process, deadline, context.stop_flag)
                                  : wait_child_slices(process, deadline, context.stop_flag);
  bool force = true;
  switch (outcome.kind) {
    case WaitOutcome::Kind::Exited:
      force = false;
      record_exit(out, outcome.raw_status);
      break;
    case WaitOutcome::Kind::DeadlinePassed:
      out.status = TurnStatus::Timeout;
      out.error = timeout_message(
          program, static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::seconds>(job.timeout).count()));
      break;
    case WaitOutcome::Kind::Cancelled:
      out.status = TurnStatus::Cancelled;
      out.error = cancelled_message(program);
      break;
    case WaitOutcome::Kind::WaitFailed:
      out.status = TurnStatus::SpawnError;
      out.error = wait_failed_message(program);
      break;
  }
  finish_turn_output(out, std::move(process), force, start, start_ms, reader);
  return out;
}

ChildTurnOutput cancelled_turn_output(const TurnJob& job) {
  ChildTurnOutput out;
  out.status = TurnStatus::Cancelled;
  out.error = cancelled_message(job.argv.front());
  out.started_at = base::format_rfc3339_millis(wall_ms_now());
  out.finished_at = out.started_at;
  out.duration_ms = 0;
  return out;
}

}  // namespace bridlewick
