// The streamed candidate turn: the child's output is read line by line while it runs so each
// tool call reaches history and the host's sink as it happens, and the live runner that
// plays a streamed run's candidates one after another.
#include "driver/io/runner/candidate_turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/runner/run_context.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/io/control/dialogue_report.hpp"
#include "driver/io/control/server_turn.hpp"
#include "driver/io/history/history_writer.hpp"
#include "driver/io/turn/cancel_signals.hpp"
#include "driver/io/turn/child_turn.hpp"
#include "driver/io/turn/live_process.hpp"

namespace bridlewick {
namespace {

std::string line_text(std::string_view bytes) {
  std::string text = base::utf8_lossy(bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool stop_raised(const TurnContext& context) {
  return context.stop_flag != nullptr && context.stop_flag->load();
}

}  // namespace

ChildTurnOutput run_line_turn(const TurnJob& job, bool pipe_stdin, const LineHandler& on_line,
                              const TurnContext& context, const TurnControlContext* control,
                              TurnOutputReader* reader) {
  if (control != nullptr) pipe_stdin = true;
  const auto start = MonoClock::now();
  const std::int64_t start_ms = wall_ms_now();
  ChildTurnOutput out;
  out.started_at = base::format_rfc3339_millis(start_ms);
  const std::string& program = job.argv.front();
  auto spawn_failed = [&](const OsError& error) {
    out.status = TurnStatus::SpawnError;
    out.error = spawn_error_message(program, render_os_error(error));
    out.duration_ms = elapsed_ms(start, MonoClock::now());
    out.finished_at = base::format_rfc3339_millis(wall_ms_now());
    return out;
  };
  auto spawned =
      spawn_child(build_child_command(job, pipe_stdin ? StdinMode::Piped : StdinMode::Null),
                  context.spawn_hook);
  if (!spawned) return spawn_failed(spawned.error());
  LiveProcess process = std::move(*spawned);
  if (reader != nullptr) observe_stdout(process, *reader, start, start_ms, control == nullptr);
  if (control != nullptr && control->live != nullptr) {
    // The live turn owns the child's input from here, so an interrupt arriving on the control
    // socket is written straight into the child between (never inside) the turn's own frames.
    if (process.child) control->live->attach_turn_stdin(std::move(process.child->stdin_pipe()));
    for (const std::string& frame : control->live->opening_turn_frames(control->prompt)) {
      if (auto written = control->live->write_to_active_turn(frame); !written) {
        warn_to_stderr(fmt::format("bridlewick: warning: could not open the controlled turn: {}",
                                   written.error().text));
        break;
      }
    }
  } else if (pipe_stdin) {
    if (auto writing = spawn_stdin_writer(process, job.stdin_bytes.value_or("")); !writing) {
      return spawn_failed(writing.error());
    }
  }

  const std::optional<MonoClock::time_point> deadline = deadline_after(start, job.timeout);
  bool force = true;
  std::string buffer;
  auto set_cancelled = [&] {
    out.status = TurnStatus::Cancelled;
    out.error = cancelled_message(program);
  };
  auto set_timeout = [&] {
    out.status = TurnStatus::Timeout;
    out.error = timeout_message(
        program, static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::seconds>(job.timeout).count()));
  };
  if (stop_raised(context)) {
    set_cancelled();
  } else {
    for (;;) {
      if (cancel_requested()) {
        set_cancelled();
        break;
      }
      const auto now = MonoClock::now();
      if (deadline && *deadline <= now) {
        set_timeout();
        break;
      }
      auto slice = now + kWaitSlice;
      if (deadline) slice = std::min(slice, *deadline);
      Received received = recv_child_output(process.stdout_stream, slice);
      if (received.kind == Received::Kind::Chunk) {
        buffer += received.bytes;
        bool over = false;
        for (std::size_t nl; !over && (nl = buffer.find('\n')) != std::string::npos;) {
          const std::string line = line_text(std::string_view(buffer).substr(0, nl + 1));
          buffer.erase(0, nl + 1);
          over = on_line(line);
        }
        if (over) {
          out.status = TurnStatus::Ok;
          break;
        }
      } else if (received.kind == Received::Kind::Closed) {
        if (!buffer.empty() && on_line(line_text(buffer))) {
          out.status = TurnStatus::Ok;
          break;
        }
        const WaitOutcome waited = wait_child_slices(process, deadline, context.stop_flag);
        switch (waited.kind) {
          case WaitOutcome::Kind::Exited:
            force = false;
            record_exit(out, waited.raw_status);
            break;
          case WaitOutcome::Kind::DeadlinePassed:
            set_timeout();
            break;
          case WaitOutcome::Kind::Cancelled:
            set_cancelled();
            break;
          case WaitOutcome::Kind::WaitFailed:
            out.status = TurnStatus::SpawnError;
            break;
        }
        break;
      }
      if (stop_raised(context)) {
        set_cancelled();
        break;
      }
    }
  }
  finish_turn_output(out, std::move(process), force, start, start_ms, reader);
  return out;
}

ChildTurnOutput run_controlled_turn(const TurnJob& job, const TurnControlContext& control,
                                    const TurnContext& context) {
  bool dialogue_finished = false;
  return run_line_turn(
      job, true,
      [&](std::string_view line) {
        return relay_turn_output_line(control.live, dialogue_finished, line);
      },
      context, &control);
}

bool is_server_mechanism(ControlMechanism mechanism) {
  return mechanism == ControlMechanism::OpencodeHttp || mechanism == ControlMechanism::CrushHttp;
}

RunResult run_server_job(const RunnableJob& job, const TurnJob& turn, const LiveControl& control,
                         std::string_view prompt) {
  const ServerApi api = job.descriptor->control == ControlMechanism::CrushHttp
                            ? ServerApi::Workspace
                            : ServerApi::Session;
  ServerTurnCandidate candidate;
  candidate.descriptor = job.descriptor;
  candidate.executable = job.executable;
  candidate.model = job.model;
  candidate.timeout = turn.timeout;
  candidate.output_format = job.output_format;
  return run_server_turn(api, *control.context.live_turn, candidate, prompt,
                         control.context.working_directory, control.context.permission_mode);
}

std::optional<TurnControlContext> open_job_control(const LiveControl& control,
                                                   const RunnableJob& job,
                                                   std::string_view identity, std::size_t index) {
  if (!job.descriptor->control || !control.context.live_turn) return std::nullopt;
  std::string prompt;
  if (index < control.prompts.size() && control.prompts[index]) prompt = *control.prompts[index];
  open_turn_control(control.context, *job.descriptor->control, job.descriptor->modes, identity,
                    job.model, prompt);
  return TurnControlContext{control.context.live_turn.get(), std::move(prompt)};
}

CandidateTurn run_candidate_turn(const RunnableJob& job, const TurnJob& turn,
                                 const EventRecording& recording, const TurnContext& context,
                                 const TurnControlContext* control) {
  CandidateTurn out;
  EventSink sink;
  if (recording.sink != nullptr) {
    sink = [target = recording.sink](const std::string& identity, const ActionEvent& event) {
      return target->on_event(identity, event);
    };
  }
  LiveHistoryContext live;
  live.history = recording.history;
  live.history_id = recording.history_id;
  live.identity = recording.identity;
  live.appended = &out.recorded_indexes;
  live.sink = recording.sink != nullptr ? &sink : nullptr;
  // Each line is parsed once, by the reader: its events reach history and the sink as they are
  // read, and the same reading is what the result is built from.
  TurnOutputReader reader = turn_output_reader_for(
      *job.descriptor, job.output_format,
      [&live](const ActionEvent& event) { return record_live_event(live, event); });
  LiveTurn* live_turn = control != nullptr ? control->live : nullptr;
  bool dialogue_finished = false;
  const ChildTurnOutput output = run_line_turn(
      turn, turn.stdin_bytes.has_value(),
      [&](std::string_view line) {
        const bool finished = relay_turn_output_line(live_turn, dialogue_finished, line);
        return finished || reader.stop_requested();
      },
      context, control, &reader);
  out.result =
      build_turn_result(*job.descriptor, job.executable, turn.argv, job.prompt.value_or(""),
                        job.model, job.output_format, output, nullptr, 1);
  if (live_turn != nullptr) {
    report_dialogue_turn(out.result, *live_turn);
    live_turn->end_turn_control();
  }
  return out;
}

ChainOutput run_live_candidates(std::span<const PlannedJob> planned, std::span<const TurnJob> jobs,
                                bool chain, bool multi_model, const RunHistory* history,
                                std::span<const std::string> identities, ActionEventSink* sink,
                                const TurnContext& context,
                                std::uint32_t server_overloaded_max_retries,
                                const std::function<void(std::chrono::milliseconds)>& sleep,
                                const LiveControl* control) {
  ChainOutput out;
  FallbackReport report;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    JobHistory record;
    EventRecording recording;
    recording.history = history;
    recording.identity = i < identities.size() ? identities[i] : std::string();
    recording.sink = sink;
    if (history != nullptr) {
      record.history_id = append_history_pointer(*history, recording.identity);
      recording.history_id = record.history_id;
    }
    RunResult result;
    if (const auto* ready = std::get_if<RunResult>(&planned[i])) {
      result = *ready;
    } else {
      const auto& job = std::get<RunnableJob>(planned[i]);
      auto one_turn = [&] {
        if (control == nullptr) {
          return run_candidate_turn(job, jobs[job.turn_index], recording, context);
        }
        if (job.descriptor->control && is_server_mechanism(*job.descriptor->control)) {
          std::string prompt;
          if (i < control->prompts.size() && control->prompts[i]) prompt = *control->prompts[i];
          CandidateTurn served;
          served.result = run_server_job(job, jobs[job.turn_index], *control, prompt);
          return served;
        }
        const std::optional<TurnControlContext> opened =
            open_job_control(*control, job, recording.identity, i);
        return run_candidate_turn(job, jobs[job.turn_index], recording, context,
                                  opened ? &*opened : nullptr);
      };
      CandidateTurn turn = one_turn();
      for (std::uint32_t k = 1; k <= server_overloaded_max_retries; ++k) {
        if (turn.result.failure_kind != FailureKind::ServerOverloaded ||
            !shows_no_work(turn.result)) {
          break;
        }
        const auto backoff = overload_backoff(k);
        if (sleep) {
          sleep(backoff);
        } else {
          std::this_thread::sleep_for(backoff);
        }
        turn = one_turn();
      }
      result = std::move(turn.result);
      record.appended_event_indexes = std::move(turn.recorded_indexes);
    }
    const bool fall = fall_through_reason(result, multi_model, report);
    out.results.push_back(std::move(result));
    out.history_records.push_back(std::move(record));
    if (!fall || !chain) break;
  }
  if (chain) out.fallback = std::move(report);
  return out;
}

}  // namespace bridlewick
