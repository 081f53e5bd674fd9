// The judge member's observer: publication of the engine's events, the worker turn's origin,
// stops at turn boundaries, and the schedule's hold between supervisor turns.
#include "app/judge_member/judge_observer.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <variant>

#include "app/event/payloads.hpp"
#include "app/run/clock_rule.hpp"
#include "app/runstore/signals.hpp"
#include "base/fs/change_wait.hpp"
#include "base/fs/directory_watch.hpp"
#include "base/fs/wakeup_event.hpp"
#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "base/variant/overloaded.hpp"

namespace tessaloom {
namespace {

using vantorel::EngineEvent;
using vantorel::MessageRole;

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kPublishedTextBytes = 4096;

// The text's longest prefix of at most 4096 bytes ending on a character boundary, and whether
// that cut anything.
std::pair<std::string, bool> cut_text(std::string_view text) {
  const std::string_view kept = base::utf8_prefix_at_most(text, kPublishedTextBytes);
  return {std::string(kept), kept.size() < text.size()};
}

TurnActivity activity_of(const std::string& kind, const std::optional<std::string>& name,
                         const std::optional<base::Json>& input,
                         const std::optional<std::string>& output,
                         const std::optional<std::string>& tool_call_id, std::uint64_t index) {
  return bound_event_text(kind, name, input,
                          output ? std::optional<std::string_view>(*output) : std::nullopt,
                          tool_call_id, index);
}

// The run's signal files as one member sees them.
struct SignalFiles {
  std::filesystem::path dir;
  std::string member;
  std::filesystem::path quiescent;
  ScheduleSignalFiles schedule;

  explicit SignalFiles(const std::filesystem::path& member_dir)
      : dir(signals_dir(member_dir.parent_path().parent_path())),
        member(base::path_text(member_dir.filename())),
        quiescent(dir / kQuiescentFileName),
        schedule(dir, member) {}
};

// Sleeps until `until`, a signal file appearing or the bell ringing; what woke it is cleared, since
// every look reads all the signal files again anyway. An unwatched directory is watched again when
// it can be.
void sleep_in_hold(base::DirectoryWatch& watch, const base::WakeupEvent* bell,
                   SteadyClock::time_point until, std::chrono::nanoseconds poll) {
  if (!base::wait_for_change(watch, bell, until)) {
    // A wait that cannot sleep must not spin: the hold looks at its own pace instead.
    std::this_thread::sleep_until(std::min(until, SteadyClock::now() + poll));
  }
  if (!watch.active()) (void)watch.rewatch();
}

// While the member waits at its hold it is alive whatever its last event: the activity rule
// reads the wait itself as a sign of life, and its end is stamped as one.
class WaitingAtHold {
 public:
  explicit WaitingAtHold(WatchSignals& signals) : signals_(signals) {
    signals_.waiting.store(true);
  }
  WaitingAtHold(const WaitingAtHold&) = delete;
  WaitingAtHold& operator=(const WaitingAtHold&) = delete;
  ~WaitingAtHold() {
    signals_.mark_activity();
    signals_.waiting.store(false);
  }

 private:
  WatchSignals& signals_;
};

}  // namespace

JudgeObserver::JudgeObserver(EventEmitter emitter, std::shared_ptr<WatchSignals> signals,
                             std::optional<HoldSettings> hold, DeliveredCount delivered,
                             std::shared_ptr<HoldEndCell> hold_end, WorkerTurnState worker_turn)
    : emitter_(std::move(emitter)),
      signals_(std::move(signals)),
      hold_(std::move(hold)),
      delivered_(std::move(delivered)),
      hold_end_(std::move(hold_end)),
      worker_turn_(std::move(worker_turn)) {}

std::optional<InstructionOrigin> JudgeObserver::origin_of(const EngineEvent::TurnStarted& started) {
  if (started.role != MessageRole::assistant) return std::nullopt;
  if (delivered_) {
    const std::uint64_t delivered = delivered_();
    const bool fresh = delivered > last_delivered_;
    last_delivered_ = delivered;
    if (fresh) return InstructionOrigin::Delivered;
  }
  return started.turn < 2 ? InstructionOrigin::Task : InstructionOrigin::Supervisor;
}

void JudgeObserver::publish(const EngineEvent& event) {
  std::visit(base::Overloaded{
                 [&](const EngineEvent::TurnStarted& started) {
                   TurnStart record;
                   record.origin = origin_of(started);
                   record.turn = started.turn;
                   record.role = message_role_word(started.role);
                   std::tie(record.instruction, record.instruction_truncated) =
                       cut_text(started.instruction);
                   record.started_at = started.started_at;
                   emit_event(emitter_, EventKind::TurnStarted, instruction_to_value(record));
                 },
                 [&](const EngineEvent::Tool& tool) {
                   const auto& e = tool.tool_event;
                   emit_event(emitter_, EventKind::TurnActivity,
                              tool_output_to_value(activity_of(e.kind, e.name, e.input, e.output,
                                                               e.tool_call_id, e.index)));
                 },
                 [&](const EngineEvent::Action& action) {
                   const auto& e = action.event;
                   // Tool calls and results reach the observer as Tool events as well.
                   if (e.kind == "tool_call" || e.kind == "tool_result") return;
                   emit_event(emitter_, EventKind::TurnActivity,
                              tool_output_to_value(activity_of(e.kind, e.name, e.input, e.output,
                                                               e.tool_call_id, e.index)));
                 },
                 [&](const EngineEvent::Message& message) {
                   auto [text, truncated] = cut_text(message.text);
                   base::Json payload = base::Json::object();
                   payload["turn"] = message.turn;
                   payload["role"] = std::string(message_role_word(message.role));
                   payload["text"] = std::move(text);
                   if (truncated) payload["truncated"] = true;
                   if (message.role == MessageRole::user) payload["origin"] = "supervisor";
                   emit_event(emitter_, EventKind::TurnMessage, std::move(payload));
                 },
                 [&](const EngineEvent::TurnCompleted& completed) {
                   TurnUsage record;
                   record.turn = completed.turn;
                   record.role = message_role_word(completed.role);
                   if (completed.usage) record.usage = *completed.usage;
                   record.started_at = completed.started_at;
                   record.finished_at = completed.finished_at;
                   if (completed.lost) {
                     record.lost = TurnLoss{completed.lost->cause, completed.lost->harness};
                   }
                   record.left_running = completed.left_running;
                   emit_event(emitter_, EventKind::TurnCompleted, turn_usage_to_value(record));
                 },
                 [&](const EngineEvent::JudgeDecided& decided) {
                   base::Json payload = base::Json::object();
                   payload["turn"] = decided.turn;
                   payload["judge"] = decided.judge;
                   payload["kind"] = decided.kind;
                   payload["decision"] = decided.decision;
                   payload["reason"] = decided.reason;
                   emit_event(emitter_, EventKind::JudgeDecided, std::move(payload));
                 },
                 [&](const EngineEvent::JudgeTool&) {},
                 [&](const EngineEvent::Redirected& redirected) {
                   emit_event(
                       emitter_, EventKind::TurnInterrupted,
                       interruption_to_value({emitter_.labels.member.value_or(""), true,
                                              redirected.input.size(), std::nullopt, std::nullopt,
                                              redirected.turn, redirected.input}));
                 },
             },
             event.value);
}

// A cancel (the run's stop file or the member's) seen between turns stops the conversation there,
// so that `cancel` without `--kill` ends a running member at its next turn boundary. Seen as a
// lost turn ends, the cancel tore that turn down (`--kill`): the member stopped mid-turn.
bool JudgeObserver::stop_at_boundary(const EngineEvent& event) {
  if (!member_stop_requested(signals_->scratch_marker)) return false;
  const auto* completed = std::get_if<EngineEvent::TurnCompleted>(&event.value);
  hold_end_->set(completed != nullptr && completed->lost ? HoldEnd::cancelled_mid_turn
                                                         : HoldEnd::cancelled);
  return true;
}

bool JudgeObserver::hold() {
  const HoldSettings& settings = *hold_;
  const SignalFiles files(settings.member_dir);
  const base::WakeupEvent* bell = settings.bell.get();
  // Watched before the first look, so a file written after that look still wakes the hold.
  base::DirectoryWatch watch(files.dir);
  const WaitingAtHold waiting(*signals_);
  auto hold_start = SteadyClock::now();
  auto next_look = hold_start + settings.poll;
  for (;;) {
    sleep_in_hold(watch, bell, next_look, settings.poll);
    const bool told = signals_->stop->load();
    const std::uint64_t taken = settings.notes_taken->load();
    const auto trigger_file = files.schedule.fresh(ScheduleSignal::Trigger);
    ClockLook look;
    look.stop = told || stop_requested(files.dir, files.member);
    look.quiet = settings.watch_quiescent && signal_present(files.quiescent);
    const auto reset_file =
        settings.resettable ? files.schedule.fresh(ScheduleSignal::Reset) : std::nullopt;
    look.reset = reset_file.has_value();
    look.trigger = trigger_file || taken != last_notes_taken_;
    look.start = hold_start;
    look.period = settings.period;
    look.now = SteadyClock::now();
    const ClockDecision decision = decide_clock_step(look);
    switch (decision.step) {
      case ClockStep::Stop:
        // A condemnation ends the hold as it ends any turn; only a stop file is the hold's end.
        if (!told) hold_end_->set(HoldEnd::stopped);
        return true;
      case ClockStep::Quiet:
        hold_end_->set(HoldEnd::quiescent);
        return true;
      case ClockStep::Reset:
        files.schedule.take(*reset_file);
        hold_start = look.now;
        emit_event(emitter_, EventKind::CronReset, base::Json::object());
        // A trigger beside the reset fires in the following look, after the clock's wait.
        next_look = decision.next_look;
        continue;
      case ClockStep::Fire:
        if (trigger_file) files.schedule.take(*trigger_file);
        last_notes_taken_ = taken;
        emit_event(emitter_, EventKind::CronFired, base::Json::object());
        return signals_->stop->load();
      case ClockStep::Wait:
        next_look = decision.deadline;
        // Without a watch or a bell something could change unannounced: look at the hold's pace.
        if (!watch.active() || bell == nullptr) {
          next_look = std::min(next_look, look.now + settings.poll);
        }
        continue;
    }
  }
}

bool JudgeObserver::observe(const EngineEvent& event) {
  signals_->mark_activity();
  publish(event);
  if (worker_turn_) {
    if (const auto* started = std::get_if<EngineEvent::TurnStarted>(&event.value)) {
      if (started->role == MessageRole::assistant) worker_turn_(true);
    } else if (const auto* completed = std::get_if<EngineEvent::TurnCompleted>(&event.value)) {
      if (completed->role == MessageRole::assistant) worker_turn_(false);
    }
  }
  const bool boundary = std::holds_alternative<EngineEvent::TurnStarted>(event.value) ||
                        std::holds_alternative<EngineEvent::TurnCompleted>(event.value);
  if (hold_) {
    if (const auto* started = std::get_if<EngineEvent::TurnStarted>(&event.value)) {
      if (started->role == MessageRole::user) armed_ = false;
    } else if (const auto* message = std::get_if<EngineEvent::Message>(&event.value)) {
      if (message->role == MessageRole::user) armed_ = true;
    } else if (const auto* completed = std::get_if<EngineEvent::TurnCompleted>(&event.value)) {
      if (completed->role == MessageRole::user && armed_) {
        armed_ = false;
        return hold();
      }
    }
  }
  if (boundary && stop_at_boundary(event)) return true;
  return signals_->stop->load();
}

}  // namespace tessaloom
