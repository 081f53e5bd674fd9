// The harness member engine: one `bridlewick` member's turn, run through the driver as a body of
// the watched-engine skeleton, turning what the driver reports into the member's events, report
// and outcome.
#include "app/harness/harness_engine.hpp"

#include <atomic>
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
#include "base/json/json.hpp"
#include "base/proc/spawn_hook.hpp"
#include "base/text/utf8.hpp"
#include "bus/bounds/bounds.hpp"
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
  explicit HarnessSpawnHook(std::shared_ptr<WatchSignals> signals) : signals_(std::move(signals)) {}
  base::FsResult<void> prepare(base::ChildSpec& command, const base::SpawnContext&) override {
    BASE_TRY_VOID(refuse_once_stopped());
    mark_scratch_command(signals_->scratch_marker, command);
    return {};
  }
  // Looked at again once the child runs, marked: a stop written in between then either finds
  // the child among the run's processes or is found here, and the child is ended unstarted.
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess&,
                                                   const base::SpawnContext&) override {
    BASE_TRY_VOID(refuse_once_stopped());
    return std::nullopt;
  }
  // Asked by the driver while the tool runs: a stop file (`cancel`, or the run's own stop on a
  // signal) ends the turn through the driver's own stop, which gives the tool its grace.
  bool stop_requested() override {
    if (signals_->stop->load()) return true;
    if (!member_stop_requested(signals_->scratch_marker)) return false;
    signals_->stop->store(true);
    return true;
  }

 private:
  base::FsResult<void> refuse_once_stopped() {
    if (!member_stop_requested(signals_->scratch_marker)) return {};
    // The driver's own waits and retries end on the flag too.
    signals_->stop->store(true);
    return std::unexpected(base::FsError::own("the member was asked to stop"));
  }

  std::shared_ptr<WatchSignals> signals_;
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

// turn-completed for the turn's report; a lost turn (`lost_as` names its cause when its results
// name none) says why it was lost.
void emit_turn_completed(const bridlewick::RunReport& report, TurnState& turn,
                         const EventEmitter& emitter,
                         std::optional<std::string_view> lost_as = std::nullopt) {
  emit_turn_started_once(turn, emitter);
  TurnUsage usage;
  usage.turn = 1;
  usage.role = "assistant";
  const bridlewick::RunResult* result = usage_result(report);
  // A chain that ran out: its last candidate is the turn's last attempt.
  if (result == nullptr && !report.results.empty()) result = &report.results.back();
  if (result != nullptr) usage.usage = result->usage;
  if (lost_as) {
    TurnLoss loss{std::string(*lost_as), std::nullopt};
    if (result != nullptr) {
      // The driver's word for it: the failure kind it recorded, else the turn's status.
      if (result->failure_kind) {
        loss.cause = std::string(bridlewick::failure_kind_word(*result->failure_kind));
      } else if (result->status != bridlewick::TurnStatus::Ok) {
        loss.cause = std::string(bridlewick::turn_status_word(result->status));
      }
      loss.harness = result->harness_id;
    }
    usage.lost = std::move(loss);
  }
  usage.started_at = turn.started_at;
  usage.finished_at = format_timestamp();
  emit_event(emitter, EventKind::TurnCompleted, turn_usage_to_value(usage));
}

// The driver's outcome made into the member's end: turn-completed with what the turn spent and
// its report, settled on success and a provider failure otherwise. A failed turn was paid for
// all the same (schema attempts, a deadline, a cancellation), so its usage and its report are
// kept as a settled one's are.
MemberEnd finish_turn(RunOutcome outcome, TurnState& turn, const EventEmitter& emitter) {
  emit_fallback_advanced(emitter, outcome.report.fallback);
  emit_turn_completed(
      outcome.report, turn, emitter,
      outcome.failed ? std::optional<std::string_view>("unclassified") : std::nullopt);
  // The report is written as its text is made, never held whole: a turn of many tool events
  // would otherwise hold the report's text beside the report.
  const bool failed = outcome.failed;
  std::optional<std::string> failure_text = std::move(outcome.failure_text);
  auto kept = std::make_shared<const bridlewick::RunReport>(std::move(outcome.report));
  auto report_json = [kept](const std::function<void(std::string_view)>& take) {
    write_driver_report_json(*kept, take);
  };
  if (!failed) return member_end::Report{nullptr, true, std::move(report_json)};
  member_end::Death death;
  death.report_json = std::move(report_json);
  // The driver reports a failed run as exit status 1.
  death.detail = failure_text.value_or(fmt::format("the turn exited {} without a report", 1));
  if (kept->fallback && !kept->fallback->ran) {
    death.cause = FailureCause::FallbackChainExhausted;
    for (const auto& result : kept->results) death.candidates.push_back(candidate_of(result));
  }
  return death;
}

// One harness member's turn as the skeleton runs it: the driver on the engine thread, its
// outcome made into the member's end on the watching thread.
class HarnessTurnBody final : public WatchedBody {
 public:
  HarnessTurnBody(DriverRun run_driver, bridlewick::RunRequest request, EventEmitter emitter,
                  std::shared_ptr<TurnState> turn, std::filesystem::path member_dir)
      : run_driver_(std::move(run_driver)),
        request_(std::move(request)),
        emitter_(std::move(emitter)),
        turn_(std::move(turn)),
        member_dir_(std::move(member_dir)) {}

  std::string_view engine_name() const override { return "bridlewick"; }

  void work(const std::shared_ptr<WatchSignals>& signals) override {
    // The turn says it started as it starts: one that fails, is cancelled or streams nothing has
    // started all the same.
    const EventEmitter own = clone_event_emitter(emitter_);
    emit_turn_started_once(*turn_, own);
    bridlewick::RunContext context;
    // The driver's own waits see the stop flag as well as the sink's answers do.
    context.stop_flag = signals->stop;
    context.event_sink =
        std::make_shared<HarnessEventSink>(clone_event_emitter(emitter_), turn_, signals);
    HarnessSpawnHook hook(signals);
    auto result = run_driver_(std::move(request_), std::move(context), &hook);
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
    return finish_turn(std::move(std::get<RunOutcome>(*reply_)), *turn_, emitter_);
  }

  // A condemned turn's driver that still answered: what the turn spent and said is kept as for
  // any other ending, before the member's death is published.
  void answered_late() override {
    if (const auto* outcome = std::get_if<RunOutcome>(&*reply_)) {
      emit_fallback_advanced(emitter_, outcome->report.fallback);
      emit_turn_completed(outcome->report, *turn_, emitter_, "cancelled");
      (void)write_report_text(
          emitter_,
          [outcome](const std::function<void(std::string_view)>& take) {
            write_driver_report_json(outcome->report, take);
          },
          member_dir_);
    }
  }

 private:
  DriverRun run_driver_;
  bridlewick::RunRequest request_;
  EventEmitter emitter_;
  std::shared_ptr<TurnState> turn_;
  std::filesystem::path member_dir_;
  std::optional<EngineReply> reply_;
};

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
  std::string prompt =
      run_pre_turn(harness->pre_turn, harness->worktree, member_dir, emitter, harness->task);

  auto turn = std::make_shared<TurnState>();
  auto instruction = instruction_of(prompt);
  turn->instruction = std::move(instruction.text);
  turn->instruction_truncated = instruction.truncated;
  turn->started_at = format_timestamp();

  auto body = std::make_shared<HarnessTurnBody>(options_.run_driver,
                                                harness_member_request(*harness, std::move(prompt)),
                                                emitter, turn, member_dir);
  return run_watched_engine(std::move(body), emitter, timeouts, member_dir, options_);
}

}  // namespace tessaloom
