// The child turn: one TurnJob run to its end and reported as a ChildTurnOutput, its stdout
// lines timed as they arrive and handed to the caller's line handler, with the clocks read once
// at the start so chunk times stay ordered.
#include "driver/io/turn/child_turn.hpp"

#include <signal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/fs/file_read.hpp"
#include "base/proc/child_process.hpp"
#include "base/text/bounded_capture.hpp"
#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "base/time/span_text.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/io/turn/cancel_signals.hpp"
#include "driver/io/turn/live_process.hpp"

namespace bridlewick {
namespace {

// Who the marker in a cut capture names as having left bytes out.
constexpr std::string_view kCaptureLabel = "bridlewick";

unsigned __int128 elapsed_ms(MonoClock::time_point from, MonoClock::time_point to) {
  if (to <= from) return 0;
  return static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A wall clock before 1970 counts as 0.
std::int64_t wall_ms_now() {
  return std::max<std::int64_t>(base::unix_millis_now(), 0);
}

// None for a zero or unrepresentable timeout.
std::optional<MonoClock::time_point> deadline_after(MonoClock::time_point start,
                                                    std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return std::nullopt;
  if (timeout > MonoClock::time_point::max() - start) return std::nullopt;
  return start + timeout;
}

// The signal a person stops a program with whose number an exit code of 128 plus it tells: the
// code a program exits with when it caught that signal and ended (claude exits 143 on SIGTERM),
// and the one a shell gives for a program it ran that the signal ended.
std::optional<int> stop_signal_of_exit_code(int code) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (code == 128 + signal) return signal;
  }
  return std::nullopt;
}

// Ok for 0, nonzero otherwise; a child a signal ended has no exit code, so its error names the
// signal: nothing else would say why it stopped. One that exited with the code a program a stop
// signal ended gives is said to have been stopped by it as well.
void record_exit(ChildTurnOutput& out, int raw_status, std::string_view program) {
  const base::ExitStatus status = base::decode_wait_status(raw_status);
  if (!status.code) {
    out.status = TurnStatus::Nonzero;
    out.signal = status.signal;
    if (status.signal) out.error = killed_by_signal_message(program, *status.signal);
    return;
  }
  out.exit_code = *status.code;
  out.status = *out.exit_code == 0 ? TurnStatus::Ok : TurnStatus::Nonzero;
  if (const std::optional<int> signal = stop_signal_of_exit_code(*status.code)) {
    out.signal = *signal;
    out.error = fmt::format(
        "`{}` exited with code {}, as a program that signal {} stopped does, before it finished; "
        "bridlewick did not send it: a user or another process stopped it",
        program, *status.code, base::signal_text(*signal));
  }
}

// Each chunk with its milliseconds since the turn's start (0 when not later) and the RFC 3339
// text of the start time plus that offset, so the times stay ordered when the wall clock jumps.
TimedChunk timed_chunk(MonoClock::time_point start, std::int64_t start_unix_ms,
                       MonoClock::time_point at, std::string bytes) {
  const unsigned __int128 elapsed = elapsed_ms(start, at);
  return TimedChunk{
      elapsed,
      base::format_rfc3339_millis_u128(static_cast<unsigned __int128>(start_unix_ms) + elapsed),
      std::move(bytes)};
}

std::vector<TimedChunk> timed_chunks(MonoClock::time_point start, std::int64_t start_unix_ms,
                                     std::span<const OutputChunk> chunks) {
  std::vector<TimedChunk> out;
  out.reserve(chunks.size());
  for (const OutputChunk& chunk : chunks) {
    out.push_back(timed_chunk(start, start_unix_ms, chunk.at, chunk.bytes));
  }
  return out;
}

// A kept stream as text: repaired only when it is not well-formed UTF-8 already, so the common
// case costs one check instead of a copy made character by character.
std::string well_formed_text(std::string bytes) {
  if (base::is_valid_utf8(bytes)) return bytes;
  return base::utf8_lossy(bytes);
}

std::string line_text(std::string_view bytes) {
  std::string text = base::utf8_lossy(bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The clocks of one turn, read once at its start.
struct TurnClock {
  MonoClock::time_point start = MonoClock::now();
  std::int64_t start_ms = wall_ms_now();
  // The text of the latest moment a line arrived: a burst of lines shares one millisecond, so
  // a long output is stamped with one formatting per millisecond rather than one per line.
  std::optional<unsigned __int128> stamped_ms;
  std::string stamp;

  const std::string& stamp_at(unsigned __int128 elapsed) {
    if (stamped_ms != elapsed) {
      stamp = base::format_rfc3339_millis_u128(static_cast<unsigned __int128>(start_ms) + elapsed);
      stamped_ms = elapsed;
    }
    return stamp;
  }

  void finish(ChildTurnOutput& out) const {
    out.duration_ms = elapsed_ms(start, MonoClock::now());
    out.finished_at = base::format_rfc3339_millis(wall_ms_now());
  }
};

// How the watch of a running child ended, as the turn's status and message.
void record_end(ChildTurnOutput& out, base::StreamEnd end, const base::StreamingChild& child,
                const TurnJob& job) {
  const std::string& program = job.argv.front();
  switch (end) {
    case base::StreamEnd::exited:
      record_exit(out, child.raw_status().value_or(0), program);
      return;
    case base::StreamEnd::deadline_passed:
      out.status = TurnStatus::Timeout;
      out.error = timeout_message(
          program, static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::seconds>(job.timeout).count()));
      return;
    case base::StreamEnd::stopped:
      // Said once the tool and what it left have been ended, when it is known how.
      out.status = TurnStatus::Cancelled;
      return;
    case base::StreamEnd::line_ended:
      out.status = TurnStatus::Ok;
      return;
    case base::StreamEnd::output_closed:
    case base::StreamEnd::request_failed:
    case base::StreamEnd::wait_failed:
    case base::StreamEnd::line_too_long:  // a turn sets no line bound: its lines are whole
      out.status = TurnStatus::SpawnError;
      out.error = wait_failed_message(program);
      return;
  }
}

// The most a usage file may hold: a summary of counts, far below this.
constexpr std::size_t kMaxUsageFileBytes = std::size_t{1} << 20;

// The usage file the harness wrote, read once the turn ended and removed, so that a rerun of the
// turn never reads what an earlier run left there. A file the harness did not write is no usage.
void read_usage_file(ChildTurnOutput& out, const TurnJob& job) {
  if (!job.usage_file) return;
  out.asked_usage_file = true;
  if (auto text = base::read_regular_file_limited(*job.usage_file, kMaxUsageFileBytes)) {
    out.usage_file_text = well_formed_text(std::move(*text));
  }
  std::error_code ignored;
  std::filesystem::remove(*job.usage_file, ignored);
}

LeftoverCounts leftover_counts(const Leftovers& left) {
  LeftoverCounts counts;
  counts.ended = left.ended.size();
  for (const LeftProcess& running : left.running) counts.running.push_back(running.pid);
  return counts;
}

std::string count_text(std::uint64_t count) {
  return base::processes_count_text(count);
}

std::string named_processes(const std::vector<LeftProcess>& processes) {
  return base::named_processes_text(processes);
}

// Nothing a turn left running is ended, or left to run, without a word: a turn whose error does
// not say it (an ok turn, a failed exit) says it here, naming each process.
void warn_about_leftovers(std::string_view program, TurnStatus status, LeftoverRule rule,
                          const Leftovers& left) {
  if (rule == LeftoverRule::keep) {
    if (!left.ended.empty()) {
      // Said with the way out: what an agent means to keep must leave the group as it starts.
      warn_to_stderr(fmt::format(
          "bridlewick: warning: `{}` ended its turn and left {} running in its process group, "
          "which bridlewick ended: {}. A process meant to outlive the turn must leave the "
          "tool's process group as it starts (`setsid CMD &`): one started as `nohup CMD &` or "
          "`( CMD & )` stays in it and is ended",
          program, count_text(left.ended.size()), named_processes(left.ended)));
    }
    if (!left.running.empty()) {
      warn_to_stderr(fmt::format(
          "bridlewick: warning: `{}` ended its turn and left {} running, which bridlewick leaves "
          "running (they hold no session): {}",
          program, count_text(left.running.size()), named_processes(left.running)));
    }
    return;
  }
  // A cancelled or timed-out turn's error counts them already.
  if (status == TurnStatus::Cancelled || status == TurnStatus::Timeout) return;
  // An ok turn under this rule was stopped by the run after its answer.
  const std::string_view how =
      status == TurnStatus::Ok ? "was stopped after its answer" : "did not succeed";
  if (!left.ended.empty()) {
    warn_to_stderr(
        fmt::format("bridlewick: warning: `{}` {} and left {} running, which bridlewick ended: {}",
                    program, how, count_text(left.ended.size()), named_processes(left.ended)));
  }
  if (!left.running.empty()) {
    warn_to_stderr(fmt::format(
        "bridlewick: warning: `{}` {} and left {} running that bridlewick could not end: {}",
        program, how, count_text(left.running.size()), named_processes(left.running)));
  }
}

}  // namespace

std::string spawn_error_message(std::string_view program, std::string_view cause) {
  return fmt::format(
      "failed to spawn `{}`: {}. Suggestion: check the binary exists and is executable "
      "(`tessaloom health` shows which tools are installed)",
      program, cause);
}

std::string killed_by_signal_message(std::string_view program, int signal) {
  // The signals a person sends to stop a program (Ctrl-C, `kill`, a closed terminal) say who did;
  // the others come from a crash or a kill outside.
  switch (signal) {
    case SIGINT:
    case SIGTERM:
    case SIGHUP:
    case SIGQUIT:
      return fmt::format(
          "`{}` was stopped by signal {} before it finished; bridlewick did not send it: a user or "
          "another process stopped it",
          program, base::signal_text(signal));
    default:
      return fmt::format(
          "`{}` was killed by signal {} before it finished; bridlewick did not send it (a crash, "
          "an out-of-memory kill or another process's signal)",
          program, base::signal_text(signal));
  }
}

std::string wait_failed_message(std::string_view program) {
  return fmt::format("`{}` could not be waited on", program);
}

std::string cancelled_message(std::string_view program) {
  return fmt::format(
      "`{}` was cancelled before bridlewick started it. Suggestion: re-run when the work should "
      "complete",
      program);
}

namespace {

// What the turn left and its fate, as the tail of a turn's error: "" when it left nothing.
std::string leftover_words(const LeftoverCounts& left) {
  std::string text;
  const std::uint64_t running = left.running.size();
  if (left.ended != 0) {
    text += fmt::format("; {} of the turn still ran after it and {} ended", count_text(left.ended),
                        left.ended == 1 ? "was" : "were");
  }
  if (running != 0) {
    std::vector<std::string> ids;
    for (const pid_t pid : left.running) ids.push_back(std::to_string(pid));
    text += fmt::format("; {} of the turn could not be ended and still {} (process id {})",
                        count_text(running), running == 1 ? "runs" : "run", fmt::join(ids, ", "));
  }
  return text;
}

constexpr std::string_view kRerunSuggestion = ". Suggestion: re-run when the work should complete";

}  // namespace

std::string cancelled_message(std::string_view program, const CancelEnding& ending) {
  if (ending.asked_within && ending.ended_when_asked) {
    return fmt::format(
               "`{}` was cancelled: bridlewick sent it its request to stop the turn and it ended "
               "within the {} it was given",
               program, base::span_text(*ending.asked_within)) +
           leftover_words(ending.left) + std::string(kRerunSuggestion);
  }
  std::string text =
      ending.asked_within
          ? fmt::format(
                "`{}` was cancelled: it had not ended {} after bridlewick sent it its "
                "request to stop the turn, so bridlewick asked it to stop (SIGTERM)",
                program, base::span_text(*ending.asked_within))
          : fmt::format("`{}` was cancelled{}: bridlewick asked it to stop (SIGTERM)", program,
                        ending.as_started ? " as it started" : "");
  if (ending.killed) {
    text += fmt::format(", and killed it and its process group when it had not ended within {}",
                        base::span_text(ending.grace));
  } else {
    text += fmt::format(" and it ended within the {} it was given", base::span_text(ending.grace));
  }
  return text + leftover_words(ending.left) + std::string(kRerunSuggestion);
}

std::string ended_after_stop_message(std::string_view program, int raw_status,
                                     const LeftoverCounts& left) {
  const base::ExitStatus status = base::decode_wait_status(raw_status);
  const std::string how = status.signal
                              ? fmt::format("ended on signal {}", base::signal_text(*status.signal))
                              : fmt::format("exited with code {}", status.code.value_or(0));
  return fmt::format("`{}` was cancelled: it {} after the run was asked to stop", program, how) +
         leftover_words(left) + std::string(kRerunSuggestion);
}

std::string timeout_message(std::string_view program, std::uint64_t seconds,
                            const LeftoverCounts& left, std::string_view ending) {
  return fmt::format("`{}` exceeded the {}s timeout and was {}", program, seconds, ending) +
         leftover_words(left) + ". Suggestion: raise --timeout or simplify the prompt";
}

std::string timeout_ending(int raw_status, std::chrono::milliseconds grace) {
  const base::ExitStatus status = base::decode_wait_status(raw_status);
  if (status.signal == SIGTERM) return "killed";
  if (status.signal == SIGKILL) {
    return fmt::format("killed: it had not ended within the {} it was given after SIGTERM",
                       base::span_text(grace));
  }
  return fmt::format(
      "stopped: bridlewick asked it to stop (SIGTERM) and it ended within the {} "
      "it was given",
      base::span_text(grace));
}

ChildTurnOutput run_child_turn(const TurnJob& job, const TurnContext& context,
                               const TurnStreams& streams) {
  // A run stopped before this turn starts no tool.
  if (turn_stop_requested(context)) return cancelled_turn_output(job);
  TurnClock clock;
  ChildTurnOutput out;
  out.started_at = base::format_rfc3339_millis(clock.start_ms);

  const bool pipe_stdin = job.stdin_bytes.has_value() || streams.adopt_stdin != nullptr;
  auto spawned =
      spawn_child(build_child_command(job, pipe_stdin ? StdinMode::Piped : StdinMode::Null),
                  context.spawn_hook, context.watch);
  if (!spawned) {
    // The host refuses a tool once the run was asked to stop: that turn did not start, and no
    // binary is missing.
    if (turn_stop_requested(context)) return cancelled_turn_output(job);
    out.status = TurnStatus::SpawnError;
    out.error = spawn_error_message(job.argv.front(), spawned.error().text);
    clock.finish(out);
    return out;
  }
  LiveProcess process = std::move(*spawned);
  base::StreamingChild& child = process.child();
  // A stop that came while the tool was being started (the host saw it once the tool ran) ends
  // it through this driver's own stop below, with its grace, as a stop that comes later does.
  const bool stopped_as_started = turn_stop_requested(context);

  // Every stdout line is a chunk or fed to the reader, also those drained after the turn ended;
  // the caller's handler sees them only until it ended the turn. The turn keeps its own head and
  // tail of each stream, so the child keeps none.
  std::vector<OutputChunk> chunks;
  base::BoundedCapture kept_out{std::string(kCaptureLabel)};
  base::BoundedCapture kept_err{std::string(kCaptureLabel)};
  bool line_ended = false;
  child.set_output_cap(0);
  child.set_line_handler(
      [&](base::OutputStreamId stream, std::string_view line, MonoClock::time_point at) {
        if (stream != base::OutputStreamId::out) {
          kept_err.append(line);
          return false;
        }
        kept_out.append(line);
        if (streams.reader != nullptr) {
          const unsigned __int128 elapsed = elapsed_ms(clock.start, at);
          streams.reader->feed(line, elapsed, clock.stamp_at(elapsed));
        } else {
          chunks.push_back(OutputChunk{at, std::string(line)});
        }
        if (line_ended) return false;
        line_ended = (streams.on_line && streams.on_line(line_text(line))) ||
                     (streams.reader != nullptr && streams.reader->stop_requested());
        return line_ended;
      });
  // A prompt that travels over the tool's input is never sent once the stop was taken: the tool
  // started, but the turn did not.
  const bool prompt_on_input = streams.adopt_stdin != nullptr || job.stdin_bytes.has_value();
  if (stopped_as_started && prompt_on_input) {
    out.prompt_sent = false;
  } else if (streams.adopt_stdin) {
    streams.adopt_stdin(std::move(child.process().stdin_pipe()));
  } else if (job.stdin_bytes) {
    child.set_request(*job.stdin_bytes);
  }

  base::RunUntil until;
  until.deadline = deadline_after(clock.start, job.timeout);
  until.tick = [&] { process.tick(); };
  const auto stream_stop = [&] { return streams.stop_requested && streams.stop_requested(); };
  // A tool that can be told of the run's stop is told first, and ended only if it has not ended
  // its turn by half the stop's grace.
  const std::chrono::milliseconds ask_window = context.cancel_grace / 2;
  std::optional<MonoClock::time_point> asked_at;
  bool ask_tried = false;
  until.stop_requested = [&] {
    if (stream_stop()) return true;
    if (!turn_stop_requested(context)) return false;
    if (!ask_tried) {
      ask_tried = true;
      if (streams.ask_stop && streams.ask_stop()) asked_at = MonoClock::now();
    }
    return !asked_at || MonoClock::now() - *asked_at >= ask_window;
  };
  until.linger_after_exit = kLingerAfterExit;
  const auto ended = child.run(until);
  base::StreamEnd end = ended ? *ended : base::StreamEnd::wait_failed;
  // A stop seen after the tool had ended already (on a signal the host sent it with its stop,
  // say) asks nothing of it: what ended it is said, not a signal this driver never sent.
  if (end == base::StreamEnd::stopped) {
    if (auto waited = child.process().wait_for(std::chrono::nanoseconds(0)); waited && *waited) {
      end = base::StreamEnd::exited;
    }
  }
  record_end(out, end, child, job);

  // The run's stop, once taken, is how the turn ended, whatever the tool did meanwhile: a line
  // that ended the turn (an event sink that answered with the stop, a dialogue's end), an exit of
  // its own (the host may signal the tool along with its stop), a deadline that passed as well.
  // A host's sink that ends the turn for its own reasons, without the run's stop, ends it at
  // that line.
  const bool stop_taken = turn_stop_requested(context) || stream_stop();
  const bool stop_asked =
      stop_taken || (streams.reader != nullptr && streams.reader->stop_requested());
  const bool cancelled = stop_taken || end == base::StreamEnd::stopped;
  const LeftoverRule rule =
      out.status == TurnStatus::Ok && !stop_asked ? LeftoverRule::keep : LeftoverRule::end;
  // A timeout is a stop too: the tool gets the same grace to stop what it started and exit.
  const bool timed_out = out.status == TurnStatus::Timeout && !cancelled;
  // A tool told of the stop first has the rest of the stop's grace after SIGTERM.
  const bool ended_when_asked = asked_at && end == base::StreamEnd::exited;
  const std::chrono::milliseconds stop_grace =
      asked_at && !ended_when_asked ? context.cancel_grace - ask_window : context.cancel_grace;
  Leftovers left = release_child(process, end != base::StreamEnd::exited,
                                 stop_asked || timed_out ? stop_grace : kTermGrace, rule);
  const LeftoverCounts counts = leftover_counts(left);
  const std::string& program = job.argv.front();
  // A signal that came with the run's stop is the stop's, not one from outside.
  if (cancelled) out.signal.reset();
  if (cancelled && asked_at) {
    out.status = TurnStatus::Cancelled;
    const base::ExitStatus status = base::decode_wait_status(child.raw_status().value_or(0));
    out.error = cancelled_message(program, CancelEnding{.killed = status.signal == SIGKILL,
                                                        .grace = context.cancel_grace,
                                                        .left = counts,
                                                        .asked_within = ask_window,
                                                        .ended_when_asked = ended_when_asked});
  } else if (cancelled && end == base::StreamEnd::exited) {
    out.status = TurnStatus::Cancelled;
    out.error = ended_after_stop_message(program, child.raw_status().value_or(0), counts);
  } else if (cancelled) {
    out.status = TurnStatus::Cancelled;
    // Only this driver's SIGKILL, after the grace, ends the tool with that signal.
    const base::ExitStatus status = base::decode_wait_status(child.raw_status().value_or(0));
    out.error = cancelled_message(
        program,
        CancelEnding{status.signal == SIGKILL, context.cancel_grace, counts, stopped_as_started});
  } else if (timed_out) {
    out.error = timeout_message(
        program,
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(job.timeout).count()),
        counts, timeout_ending(child.raw_status().value_or(0), context.cancel_grace));
  }
  warn_about_leftovers(program, out.status, rule, left);
  out.left_running = std::move(left.running);
  out.left_ended = std::move(left.ended);
  clock.finish(out);
  read_usage_file(out, job);
  const bool kept_whole = !kept_out.truncated();
  out.stdout_text = well_formed_text(kept_out.take_text());
  out.stderr_text = well_formed_text(kept_err.take_text());
  out.chunks = timed_chunks(clock.start, clock.start_ms, chunks);
  if (streams.reader != nullptr) {
    out.reading =
        std::make_shared<TurnOutputReading>(streams.reader->finish(out.stdout_text, kept_whole));
  }
  return out;
}

ChildTurnOutput cancelled_turn_output(const TurnJob& job) {
  ChildTurnOutput out;
  out.status = TurnStatus::Cancelled;
  out.prompt_sent = false;
  out.error = cancelled_message(job.argv.front());
  out.started_at = base::format_rfc3339_millis(wall_ms_now());
  out.finished_at = out.started_at;
  out.duration_ms = 0;
  return out;
}

ChildTurnOutput unstarted_turn_output(const TurnJob& job, std::string_view cause) {
  ChildTurnOutput out = cancelled_turn_output(job);
  out.status = TurnStatus::SpawnError;
  out.error = spawn_error_message(job.argv.front(), cause);
  return out;
}

}  // namespace bridlewick
