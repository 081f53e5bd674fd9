// The streamed candidate turn: the child's output is read line by line while it runs so each
// tool call reaches history and the host's sink as it happens, and the live runner that
// plays a streamed run's candidates one after another.
#include "driver/io/runner/candidate_turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/runner/run_context.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/io/control/dialogue_report.hpp"
#include "driver/io/control/server_turn.hpp"
#include "driver/io/history/history_writer.hpp"
#include "driver/io/stand_in/mock_harness.hpp"
#include "driver/io/turn/child_turn.hpp"
#include "driver/io/turn/job_retries.hpp"

namespace bridlewick {
namespace {

// The streams of a turn: under live control, the live turn owns the child's input from the
// start, so an interrupt arriving on the control socket is written straight into the child
// between (never inside) the turn's own frames, its opening frames first.
TurnStreams turn_streams(const TurnControlContext* control, LineHandler on_line,
                         std::chrono::milliseconds grace) {
  TurnStreams streams;
  streams.on_line = std::move(on_line);
  if (control == nullptr || control->live == nullptr) return streams;
  // A dialogue's stop before its prompt went out, or one the tool has not acted on within a
  // tool's grace, is the driver's to carry out: it ends the tool.
  streams.stop_requested = [live = control->live, grace] { return live->dialogue_stop_due(grace); };
  // The run's stop reaches a stream-json turn as its interrupt request: the tool then ends the
  // turn with the words it had streamed and what it was billed, which a signal would lose.
  streams.ask_stop = [live = control->live] { return live->ask_turn_to_stop(); };
  streams.adopt_stdin = [control](base::UniqueFd stdin_pipe) {
    control->live->attach_turn_stdin(std::move(stdin_pipe));
    for (const std::string& frame : control->live->opening_turn_frames(control->prompt)) {
      if (auto written = control->live->write_to_active_turn(frame); !written) {
        warn_to_stderr(fmt::format("bridlewick: warning: could not open the controlled turn: {}",
                                   written.error().text));
        break;
      }
    }
  };
  return streams;
}

}  // namespace

ChildTurnOutput run_controlled_turn(const TurnJob& job, const TurnControlContext& control,
                                    const TurnContext& context) {
  bool dialogue_finished = false;
  ChildTurnOutput output =
      run_child_turn(job, context,
                     turn_streams(
                         &control,
                         [&](std::string_view line) {
                           return relay_turn_output_line(control.live, dialogue_finished, line);
                         },
                         context.cancel_grace));
  output.protocol_stdout = true;
  return output;
}

bool is_server_mechanism(ControlMechanism mechanism) {
  return mechanism == ControlMechanism::OpencodeHttp || mechanism == ControlMechanism::CrushHttp;
}

RunResult run_server_job(const RunnableJob& job, const TurnJob& turn, const LiveControl& control,
                         std::string_view prompt, const TurnContext& context) {
  const ServerApi api = job.descriptor->control == ControlMechanism::CrushHttp
                            ? ServerApi::Workspace
                            : ServerApi::Session;
  ServerTurnCandidate candidate;
  candidate.descriptor = job.descriptor;
  candidate.executable = job.executable;
  candidate.model = job.model;
  candidate.timeout = turn.timeout;
  candidate.output_format = job.output_format;
  // A harness the driver plays itself serves as its own stand-in, told so as its turns are.
  for (const auto& [name, value] : turn.env) {
    if (name == kMockHarnessEnv || name == kMockControlEnv)
      candidate.server_env.emplace_back(name, value);
  }
  // A named session the server opened goes on in that session, on the server that keeps it.
  const std::optional<ControlResume>& resume = control.context.resume;
  if (api == ServerApi::Session && resume &&
      identity_base(resume->harness_id) == job.descriptor->id)
    candidate.continued_session = resume->token;
  ServerTurnSettings settings;
  settings.stop_requested = [context] { return turn_stop_requested(context); };
  return run_server_turn(api, *control.context.live_turn, candidate, prompt,
                         control.context.working_directory, control.context.permission_mode,
                         settings);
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
  // The turn's history files stay open while it runs: an event costs its writes alone.
  HistoryAppendFiles history_files;
  LiveHistoryContext live;
  live.history = recording.history;
  live.files = &history_files;
  live.history_id = recording.history_id;
  live.identity = recording.identity;
  live.appended = &out.recorded_indexes;
  live.sink = recording.sink != nullptr ? &sink : nullptr;
  // Each line is parsed once, by the reader: its events reach history and the sink as they are
  // read, and the same reading is what the result is built from.
  LiveTurn* live_turn = control != nullptr ? control->live : nullptr;
  // A controlled turn's output is its control protocol, read as JSON lines in any format.
  const StdoutKind stdout_kind = live_turn != nullptr ? StdoutKind::Protocol : StdoutKind::Printed;
  TurnOutputReader reader = turn_output_reader_for(
      *job.descriptor, job.output_format,
      [&live](const ActionEvent& event) { return record_live_event(live, event); }, stdout_kind);
  bool dialogue_finished = false;
  // Only a live turn looks at the lines as text: an uncontrolled one spares each line its copy.
  LineHandler relay;
  if (live_turn != nullptr) {
    relay = [&](std::string_view line) {
      return relay_turn_output_line(live_turn, dialogue_finished, line);
    };
  }
  TurnStreams streams = turn_streams(control, std::move(relay), context.cancel_grace);
  streams.reader = &reader;
  ChildTurnOutput output = run_child_turn(turn, context, streams);
  output.protocol_stdout = live_turn != nullptr;
  // A turn stopped before its prompt reached its tool never ran.
  const std::uint32_t runs = output.prompt_sent ? 1 : 0;
  // Its last use: a turn of many events is not held twice.
  out.result = build_job_result(job, turn, std::move(output), nullptr, runs);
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
          served.result = run_server_job(job, jobs[job.turn_index], *control, prompt, context);
          return served;
        }
        const std::optional<TurnControlContext> opened =
            open_job_control(*control, job, recording.identity, i);
        return run_candidate_turn(job, jobs[job.turn_index], recording, context,
                                  opened ? &*opened : nullptr);
      };
      // Each rerun is a fresh turn; the turn's result counts the runs before it, which did no
      // work.
      WorklessRuns earlier;
      auto counted_turn = [&](std::uint32_t attempt) {
        CandidateTurn done = one_turn();
        if (done.result.attempts != 0) done.result.attempts = attempt;
        earlier.count_into(done.result);
        return done;
      };
      CandidateTurn turn = rerun_while_overloaded(
          counted_turn,
          [](const CandidateTurn& done) {
            return done.result.failure_kind == FailureKind::ServerOverloaded &&
                   shows_no_work(done.result);
          },
          server_overloaded_max_retries, sleep);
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
