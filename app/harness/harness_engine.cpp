// The harness member engine: one `bridlewick` member's turn, run through the driver as a body of
// the watched-engine skeleton, turning what the driver reports into the member's events, report
// and outcome.
#include "app/harness/harness_engine.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "app/event/emitter.hpp"
#include "app/event/payloads.hpp"
#include "app/harness/driver_report.hpp"
#include "app/harness/pre_turn.hpp"
#include "app/run/member_report.hpp"
#include "app/run/watched_engine.hpp"
#include "app/runstore/signals.hpp"
#include "app/scratch/scratch_process.hpp"
#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/json/json.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/spawn_hook.hpp"
#include "base/proc/turn_ownership.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "bus/bounds/bounds.hpp"
#include "bus/redact/redact.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/runner/run_failure_summary.hpp"
#include "driver/io/runner/run_harnesses.hpp"

namespace tessaloom {
namespace {

using bridlewick::RunOutcome;

constexpr std::size_t kInstructionBytes = 4096;

// What the driver gave the turn: its outcome, or its refusal's text.
using EngineReply = std::variant<RunOutcome, std::string>;

// The member's single turn as the sink and the engine share it; `emitted` makes turn-started
// appear at most once between them.
struct TurnState {
  std::string instruction;
  bool instruction_truncated = false;
  std::string started_at;
  std::atomic<bool> emitted{false};
  // The member was asked to stop before its driver was: no tool of it starts, so no turn of it
  // is told of, neither started nor completed.
  std::atomic<bool> stopped_first{false};
};

void emit_turn_started_once(TurnState& turn, const EventEmitter& emitter) {
  if (turn.emitted.exchange(true)) return;
  TurnStart record;
  record.turn = 1;
  record.role = "assistant";
  record.instruction = turn.instruction;
  record.instruction_truncated = turn.instruction_truncated;
  record.started_at = turn.started_at;
  record.origin = InstructionOrigin::Task;
  emit_event(emitter, EventKind::TurnStarted, instruction_to_value(record));
}

// Receives every tool-call event the driver records for the turn, on the driver's threads.
class HarnessEventSink final : public bridlewick::ActionEventSink {
 public:
  HarnessEventSink(EventEmitter emitter, std::shared_ptr<TurnState> turn,
                   std::shared_ptr<WatchSignals> signals)
      : emitter_(std::move(emitter)), turn_(std::move(turn)), signals_(std::move(signals)) {}

  bool on_event(std::string_view, const bridlewick::ActionEvent& event) override {
    signals_->mark_activity();
    try {
      emit_turn_started_once(*turn_, emitter_);
      const TurnActivity activity = bound_event_text(
          event.kind, event.name, event.input,
          event.output ? std::optional<std::string_view>(*event.output) : std::nullopt,
          event.tool_call_id, event.index);
      emit_event(emitter_, EventKind::TurnActivity, tool_output_to_value(activity));
    } catch (...) {
      // Only building an event can throw (out of memory); the turn itself goes on.
    }
    return signals_->stop->load();
  }

 private:
  EventEmitter emitter_;
  std::shared_ptr<TurnState> turn_;
  std::shared_ptr<WatchSignals> signals_;
};

// Marks every child the driver starts for the member, so the liveness rules can measure it and
// a condemnation can find it. The driver puts each child in its own group already.
class HarnessSpawnHook final : public base::SpawnHook {
 public:
  HarnessSpawnHook(std::shared_ptr<WatchSignals> signals, std::string member)
      : signals_(std::move(signals)), member_(std::move(member)) {}
  base::FsResult<void> prepare(base::ChildSpec& command, const base::SpawnContext&) override {
    BASE_TRY_VOID(refuse_once_stopped());
    mark_scratch_command(signals_->scratch_marker, command);
    return {};
  }
  // Looked at again once the child runs, marked: a stop written in between then either finds
  // the child among the run's processes or is found here. The child has started by now, so it is
  // never refused (dropping it would kill it outright): the stop flag is raised instead, and the
  // driver's own stop ends it with the grace any started tool has.
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess& child,
                                                   const base::SpawnContext& context) override {
    (void)stop_requested();
    if (context.role != "turn") return std::nullopt;
    // What stays in the tool's group is the member's whatever it cleared: the run's end and a
    // kill from outside find the group here once the tool itself has gone. Without the record
    // they still find what carries the mark, so the turn goes on.
    const std::lock_guard lock(record_mutex_);
    recorded_ = base::record_started_group(child.pid());
    if (recorded_) write_record();
    return std::nullopt;
  }
  // The turn is over: the record says so, so that a later group of its number never passes for
  // the tool's.
  void turn_over() {
    const std::lock_guard lock(record_mutex_);
    if (!recorded_) return;
    base::close_recorded_group(*recorded_);
    write_record();
  }
  // Asked by the driver while the tool runs: a stop file (`cancel`, or the run's own stop on a
  // signal) ends the turn through the driver's own stop, which gives the tool its grace.
  bool stop_requested() override {
    if (signals_->stop->load()) return true;
    if (!member_stop_requested(signals_->scratch_marker)) return false;
    signals_->stop->store(true);
    return true;
  }

  // On every tick of the turn, its stop's grace included, the record says until when the tool's
  // group was seen the tool's: should the run be killed, what started in the group by then is the
  // member's. Rewritten only when that moment has moved (the clock counts in ticks of 10 ms or
  // so).
  void turn_tick() override {
    const std::lock_guard lock(record_mutex_);
    if (!recorded_ || recorded_->over) return;
    const std::optional<std::uint64_t> before = recorded_->seen;
    if (!base::refresh_recorded_group(*recorded_) || recorded_->seen == before) return;
    write_record();
  }

 private:

  // A record that cannot be written is said once, at once: should the run be killed, nothing
  // else reaches what its tool leaves in the group once the tool is gone. Under record_mutex_.
  void write_record() {
    auto written = record_tool_group(signals_->scratch_marker, *recorded_);
    if (written || unwritten_said_) return;
    unwritten_said_ = true;
    (void)base::write_all(
        STDERR_FILENO,
        fmt::format("tessaloom: warning: member {}: cannot write {}: {}; should this run be "
                    "killed, `tessaloom cancel RUN --kill` and `tessaloom sweep` may not reach "
                    "what its tool leaves in its process group\n",
                    base::quote_text(member_), base::path_text(signals_->scratch_marker /
                                                              kToolGroupFileName),
                    written.error().text));
  }

  base::FsResult<void> refuse_once_stopped() {
    if (!member_stop_requested(signals_->scratch_marker)) return {};
    // The driver's own waits and retries end on the flag too.
    signals_->stop->store(true);
    return std::unexpected(base::FsError::own("the member was asked to stop"));
  }

  std::shared_ptr<WatchSignals> signals_;
  std::string member_;
  // The driver may ask from the threads of several turns at once.
  std::mutex record_mutex_;
  std::optional<base::RecordedGroup> recorded_;
  bool unwritten_said_ = false;
};

void emit_fallback_advanced(const EventEmitter& emitter,
                            const std::optional<bridlewick::FallbackReport>& fallback) {
  if (!fallback) return;
  for (const auto& entry : fallback->fell_through) {
    FallbackStep step;
    step.identity = entry.harness;
    step.reason = std::string(bridlewick::fall_through_reason_word(entry.reason));
    emit_event(emitter, EventKind::FallbackAdvanced, harness_identity_to_value(step));
  }
}

FallbackCandidate candidate_of(const bridlewick::RunResult& result) {
  FallbackCandidate candidate;
  candidate.identity = result.harness_id;
  if (result.failure_kind) {
    candidate.failure_kind = std::string(bridlewick::failure_kind_word(*result.failure_kind));
  }
  const auto bounded = quillmere::bound_tail(bridlewick::result_failure_text(result));
  candidate.detail = bounded.text;
  candidate.truncated = bounded.truncated;
  return candidate;
}

// The result whose usage turn-completed reports: the first without a fallback chain, the one
// that ran with one, none when the chain ran out.
const bridlewick::RunResult* usage_result(const bridlewick::RunReport& report) {
  if (report.results.empty()) return nullptr;
  if (!report.fallback) return &report.results.front();
  if (!report.fallback->ran) return nullptr;
  const std::string& ran = *report.fallback->ran;
  for (auto it = report.results.rbegin(); it != report.results.rend(); ++it) {
    if (it->harness_id == ran || it->harness == ran) return &*it;
  }
  return &report.results.back();
}

// The member's word for why one result failed: its classified failure, else its status, else
// the signal from outside that ended its tool.
FailureCause cause_of_result(const bridlewick::RunResult& result) {
  using bridlewick::FailureKind;
  if (result.failure_kind) {
    switch (*result.failure_kind) {
      case FailureKind::Auth:
        return FailureCause::Auth;
      case FailureKind::RateLimit:
        return FailureCause::RateLimit;
      case FailureKind::ModelNotFound:
        return FailureCause::ModelNotFound;
      case FailureKind::Quota:
        return FailureCause::Quota;
      case FailureKind::ServerOverloaded:
        return FailureCause::Overloaded;
      case FailureKind::SessionNotFound:
      case FailureKind::ToolDeferred:
      case FailureKind::UntrustedDirectory:
      case FailureKind::InputTooLarge:
      case FailureKind::ModelMismatch:
        return FailureCause::Other;
    }
  }
  switch (result.status) {
    case bridlewick::TurnStatus::Timeout:
      return FailureCause::Timeout;
    case bridlewick::TurnStatus::Cancelled:
      return FailureCause::Cancelled;
    case bridlewick::TurnStatus::SpawnError:
    case bridlewick::TurnStatus::Skipped:
      return FailureCause::Spawn;
    default:
      // The driver names a signal only when it did not send it.
      return result.signal ? FailureCause::Signaled : FailureCause::Unclassified;
  }
}

// Why a failed turn failed, as its lost turn and its member's death both say it: the cause of
// the result that ran it; of a fallback chain that ran out, the cause its candidates share, or
// fallback_chain_exhausted when they failed for different causes (the death's candidates then
// tell each one's).
FailureCause turn_cause(const bridlewick::RunReport& report) {
  if (report.fallback && !report.fallback->ran) {
    if (report.results.empty()) return FailureCause::FallbackChainExhausted;
    const FailureCause first = cause_of_result(report.results.front());
    for (const auto& result : report.results) {
      if (cause_of_result(result) != first) return FailureCause::FallbackChainExhausted;
    }
    return first;
  }
  const bridlewick::RunResult* result = usage_result(report);
  if (result == nullptr && !report.results.empty()) result = &report.results.back();
  return result != nullptr ? cause_of_result(*result) : FailureCause::Unclassified;
}

// turn-completed for the turn's report; a lost turn says why (`lost`) and which harness ran it.
void emit_turn_completed(const bridlewick::RunReport& report, TurnState& turn,
                         const EventEmitter& emitter,
                         std::optional<FailureCause> lost = std::nullopt) {
  if (turn.stopped_first.load()) return;
  emit_turn_started_once(turn, emitter);
  TurnUsage usage;
  usage.turn = 1;
  usage.role = "assistant";
  const bridlewick::RunResult* result = usage_result(report);
  // A chain that ran out: its last candidate is the turn's last attempt.
  if (result == nullptr && !report.results.empty()) result = &report.results.back();
  if (result != nullptr) usage.usage = result->usage;
  // Every candidate of a chain may have left something running.
  for (const auto& ran : report.results) {
    usage.left_running.insert(usage.left_running.end(), ran.left_running.begin(),
                              ran.left_running.end());
  }
  if (lost) {
    TurnLoss loss{std::string(failure_cause_word(*lost)), std::nullopt};
    if (result != nullptr) loss.harness = result->harness_id;
    usage.lost = std::move(loss);
  }
  usage.started_at = turn.started_at;
  usage.finished_at = format_timestamp();
  emit_event(emitter, EventKind::TurnCompleted, turn_usage_to_value(usage));
}

// The turn's answer, published whole in the events when its report, the one place that holds it
// whole, could not be written: turn-completed carries no text, and a turn-activity event only
// its bounded tail. It goes in turn-message events of the assistant's turn 1, each at most the
// event bound, with `part` and `parts` so that a reader joins them in order; the answer is
// redacted whole before it is cut, so that no secret is split where no redaction could see it.
// Gives the words that say where it went, or nothing when the turn gave no answer.
std::string publish_lost_answer(const EventEmitter& emitter, const bridlewick::RunReport& report) {
  const bridlewick::RunResult* result = usage_result(report);
  if (result == nullptr && !report.results.empty()) result = &report.results.back();
  if (result == nullptr || !result->text || result->text->empty()) return {};
  const std::string answer =
      emitter.secrets ? quillmere::redact_text(*emitter.secrets, *result->text) : *result->text;
  if (!emitter_keeps(emitter, EventKind::TurnMessage)) {
    return fmt::format(
        "its answer ({} bytes) is not in the run's events either: the run's event filter drops "
        "turn-message events",
        answer.size());
  }
  const std::vector<std::string> pieces = text_pieces(answer);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    base::Json payload = base::Json::object();
    payload["turn"] = 1;
    payload["role"] = "assistant";
    payload["text"] = pieces[i];
    payload["part"] = i + 1;
    payload["parts"] = pieces.size();
    emit_event(emitter, EventKind::TurnMessage, std::move(payload));
  }
  return fmt::format(
      "its answer ({} bytes) is whole in the run's events instead: {} turn-message event(s) of "
      "member {}, turn 1, to be joined in the order of their `part`",
      answer.size(), pieces.size(), emitter.labels.member.value_or(""));
}

// The driver's outcome made into the member's end: turn-completed with what the turn spent and
// its report, settled on success and a provider failure otherwise. A failed turn was paid for
// all the same (schema attempts, a deadline, a cancellation), so its usage and its report are
// kept as a settled one's are.
MemberEnd finish_turn(RunOutcome outcome, TurnState& turn, const EventEmitter& emitter) {
  emit_fallback_advanced(emitter, outcome.report.fallback);
  const std::optional<FailureCause> cause =
      outcome.failed ? std::optional(turn_cause(outcome.report)) : std::nullopt;
  emit_turn_completed(outcome.report, turn, emitter, cause);
  // The report is written as its text is made, never held whole: a turn of many tool events
  // would otherwise hold the report's text beside the report.
  const bool failed = outcome.failed;
  std::optional<std::string> failure_text = std::move(outcome.failure_text);
  auto kept = std::make_shared<const bridlewick::RunReport>(std::move(outcome.report));
  auto report_json = [kept](const std::function<void(std::string_view)>& take) {
    write_driver_report_json(*kept, take);
  };
  auto keep_when_lost = [kept, emitter] { return publish_lost_answer(emitter, *kept); };
  if (!failed) {
    return member_end::Report{nullptr, true, std::move(report_json), std::move(keep_when_lost)};
  }
  member_end::Death death;
  death.report_json = std::move(report_json);
  death.keep_when_lost = std::move(keep_when_lost);
  // The driver reports a failed run as exit status 1.
  death.detail = failure_text.value_or(fmt::format("the turn exited {} without a report", 1));
  death.cause = *cause;
  if (kept->fallback && !kept->fallback->ran) {
    for (const auto& result : kept->results) death.candidates.push_back(candidate_of(result));
  }
  return death;
}

// One harness member's turn as the skeleton runs it: the driver on the engine thread, its
// outcome made into the member's end on the watching thread.
class HarnessTurnBody final : public WatchedBody {
 public:
  HarnessTurnBody(DriverRun run_driver, bridlewick::RunRequest request, EventEmitter emitter,
                  std::shared_ptr<TurnState> turn, std::filesystem::path member_dir,
                  RunNumber firing)
      : run_driver_(std::move(run_driver)),
        request_(std::move(request)),
        emitter_(std::move(emitter)),
        turn_(std::move(turn)),
        member_dir_(std::move(member_dir)),
        firing_(firing) {}

  std::string_view engine_name() const override { return "bridlewick"; }

  void work(const std::shared_ptr<WatchSignals>& signals) override {
    // A stop that came first leaves no turn to start: the driver still answers (its spawn hook
    // refuses the tool), but no turn is told of. Otherwise the turn says it started as it
    // starts: one that fails, is cancelled or streams nothing has started all the same.
    if (signals->stop->load() || member_stop_requested(signals->scratch_marker)) {
      turn_->stopped_first.store(true);
      turn_->emitted.store(true);
    }
    const EventEmitter own = clone_event_emitter(emitter_);
    emit_turn_started_once(*turn_, own);
    bridlewick::RunContext context;
    // The driver's own waits see the stop flag as well as the sink's answers do.
    context.stop_flag = signals->stop;
    context.event_sink =
        std::make_shared<HarnessEventSink>(clone_event_emitter(emitter_), turn_, signals);
    HarnessSpawnHook hook(signals, emitter_.labels.member.value_or(""));
    auto result = run_driver_(std::move(request_), std::move(context), &hook);
    hook.turn_over();
    if (result) {
      reply_.emplace(std::move(*result));
    } else {
      reply_.emplace(bridlewick::fmt_driver_error(result.error()));
    }
  }

  MemberEnd finish() override {
    if (const auto* refusal = std::get_if<std::string>(&*reply_)) {
      return member_end::Unstartable{*refusal};
    }
    // `finish` runs once: the outcome is handed on, not copied.
    MemberEnd end = finish_turn(std::move(std::get<RunOutcome>(*reply_)), *turn_, emitter_);
    if (auto* report = std::get_if<member_end::Report>(&end)) report->numbered = firing_;
    if (auto* death = std::get_if<member_end::Death>(&end)) death->numbered = firing_;
    return end;
  }

  std::uint64_t processes_ended_by_stop() const override {
    const auto* outcome = reply_ ? std::get_if<RunOutcome>(&*reply_) : nullptr;
    if (outcome == nullptr) return 0;
    std::uint64_t ended = 0;
    for (const auto& result : outcome->report.results) {
      if (result.status != bridlewick::TurnStatus::Cancelled) continue;
      // A turn that never started ended no tool, only (perhaps) what an earlier run of it left.
      ended += (result.attempts > 0 ? 1 : 0) + result.left_ended.size();
    }
    return ended;
  }

  // A condemned turn's driver that still answered: what the turn spent and said is kept as for
  // any other ending, before the member's death is published.
  void answered_late() override {
    if (const auto* outcome = std::get_if<RunOutcome>(&*reply_)) {
      emit_fallback_advanced(emitter_, outcome->report.fallback);
      emit_turn_completed(outcome->report, *turn_, emitter_, FailureCause::Cancelled);
      (void)write_report_text(
          emitter_,
          [outcome](const std::function<void(std::string_view)>& take) {
            write_driver_report_json(outcome->report, take);
          },
          member_dir_, nullptr,
          [this, outcome] { return publish_lost_answer(emitter_, outcome->report); }, firing_);
    }
  }

 private:
  DriverRun run_driver_;
  bridlewick::RunRequest request_;
  EventEmitter emitter_;
  std::shared_ptr<TurnState> turn_;
  std::filesystem::path member_dir_;
  RunNumber firing_;
  std::optional<EngineReply> reply_;
};

// A member asked to stop before its tool started: it dies cancelled, and no turn of it is told
// of, since none ran.
EngineOutcome end_stopped_before_turn(const EventEmitter& emitter, std::string_view when) {
  member_end::Death death;
  death.cause = FailureCause::Cancelled;
  death.detail = fmt::format("the member was asked to stop {}; its turn did not start", when);
  return report_member_death(emitter, std::move(death));
}

HarnessEngineOptions with_defaults(HarnessEngineOptions options) {
  if (!options.run_driver) {
    options.run_driver = [](bridlewick::RunRequest request, bridlewick::RunContext context,
                            base::SpawnHook* hook) {
      return bridlewick::run_harnesses(std::move(request), std::move(context), hook);
    };
  }
  return options;
}

}  // namespace

InstructionText instruction_of(std::string_view prompt) {
  std::size_t end = std::min(prompt.size(), kInstructionBytes);
  while (end < prompt.size() && end > 0 &&
         (static_cast<unsigned char>(prompt[end]) & 0xC0) == 0x80) {
    --end;
  }
  return InstructionText{std::string(prompt.substr(0, end)), prompt.size() > end};
}

bridlewick::RunRequest harness_member_request(const HarnessLaunch& launch, std::string prompt) {
  bridlewick::RunRequest request;
  request.prompts.push_back(std::move(prompt));
  request.config_files.push_back(launch.config_file);
  request.cwd = launch.worktree;
  request.events = true;
  request.stream = launch.no_stream ? std::optional<bool>() : std::optional<bool>(true);
  request.control = false;
  return request;
}

HarnessMemberEngine::HarnessMemberEngine(HarnessEngineOptions options)
    : options_(with_defaults(std::move(options))) {}

EngineOutcome HarnessMemberEngine::run(const MemberLaunch& launch, const EventEmitter& emitter,
                                       const WatchdogTimeouts& timeouts,
                                       const std::filesystem::path& member_dir) {
  const auto* harness = std::get_if<HarnessLaunch>(&launch.configs.launch);
  if (harness == nullptr) {
    return end_unstartable(emitter, "this member has no harness launch record to run");
  }
  // The member's stop reaches its pre-turn commands as it reaches its tool, with the same grace;
  // a member stopped before its turn has no turn to tell of.
  std::optional<std::string> prepared =
      run_pre_turn(harness->pre_turn, harness->worktree, member_dir, emitter, harness->task,
                   [&member_dir] { return member_stop_requested(member_dir); });
  if (!prepared) return end_stopped_before_turn(emitter, "while its pre_turn commands ran");
  std::string prompt = std::move(*prepared);

  auto turn = std::make_shared<TurnState>();
  auto instruction = instruction_of(prompt);
  turn->instruction = std::move(instruction.text);
  turn->instruction_truncated = instruction.truncated;
  turn->started_at = format_timestamp();

  // A scheduled member's own clock numbers its firings; a member started again after each firing
  // it depends on numbers its launches. Either way each turn's report is kept under its number.
  RunNumber firing;
  if (harness->scheduled || launch.relaunched) {
    const std::lock_guard lock(numbered_mutex_);
    firing = NumberedRun{harness->scheduled ? NumberedRun::Kind::firing : NumberedRun::Kind::launch,
                         ++numbered_[member_dir]};
  }
  auto body = std::make_shared<HarnessTurnBody>(options_.run_driver,
                                                harness_member_request(*harness, std::move(prompt)),
                                                emitter, turn, member_dir, firing);
  return run_watched_engine(std::move(body), emitter, timeouts, member_dir, options_);
}

}  // namespace tessaloom
