// The judge member's observer: publication of the engine's events, the worker turn's origin,
// stops at turn boundaries, and the schedule's hold between supervisor turns.
#include "app/judge_member/judge_observer.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "app/event/payloads.hpp"
#include "app/runstore/signals.hpp"
#include "base/fs/directory_watch.hpp"
#include "base/fs/wakeup_event.hpp"
#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "base/variant/overloaded.hpp"

namespace tessaloom {
namespace {

using vantorel::EngineEvent;
using vantorel::MessageRole;

constexpr std::size_t kPublishedTextBytes = 4096;

// With its signals directory watched, the hold still looks once a second: a condemnation's stop
// flag rings no descriptor, and the activity stamp must stay fresh while the member waits.
constexpr std::chrono::seconds kWatchedHoldLook{1};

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

  explicit SignalFiles(const std::filesystem::path& member_dir)
      : dir(signals_dir(member_dir.parent_path().parent_path())),
        member(base::path_text(member_dir.filename())) {}
};

// Sleeps up to `wait`, or until a signal file appears or the notes bell rings; then clears what
// woke it, since every look reads all the signal files again anyway.
void sleep_in_hold(base::DirectoryWatch& watch, const base::WakeupEvent* bell,
                   std::chrono::nanoseconds wait) {
  // poll() passes over a negative descriptor: an inactive watch or a missing bell.
  pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {bell ? bell->fd() : -1, POLLIN, 0}};
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  // An interrupted or failed sleep only brings the next look forward; so does the minute's cap,
  // which keeps the count inside poll()'s int.
  (void)::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(millis, 60'000)));
  if (watch.active()) {
    (void)watch.take_changes();
  } else {
    (void)watch.rewatch();
  }
  if (bell) bell->drain();
}

}  // namespace

JudgeObserver::JudgeObserver(EventEmitter emitter, std::shared_ptr<WatchSignals> signals,
                             std::optional<HoldSettings> hold, DeliveredCount delivered,
                             std::shared_ptr<HoldEndCell> hold_end)
    : emitter_(std::move(emitter)),
      signals_(std::move(signals)),
      hold_(std::move(hold)),
      delivered_(std::move(delivered)),
      hold_end_(std::move(hold_end)) {}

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
             },
             event.value);
}

// A cancel (the run's stop file or the member's) seen between turns stops the conversation there,
// so that `cancel` without `--kill` ends a running member at its next turn boundary.
bool JudgeObserver::stop_at_boundary() {
  if (!member_stop_requested(signals_->scratch_marker)) return false;
  hold_end_->set(HoldEnd::cancelled);
  return true;
}

bool JudgeObserver::hold() {
  const HoldSettings& settings = *hold_;
  const SignalFiles files(settings.member_dir);
  const auto quiescent = files.dir / kQuiescentFileName;
  // Watched before the first look, so a file written after that look still wakes the hold.
  base::DirectoryWatch watch(files.dir);
  auto hold_start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds wait = settings.poll;
  for (;;) {
    sleep_in_hold(watch, settings.notes_bell.get(), wait);
    signals_->mark_activity();
    if (signals_->stop->load()) return true;
    if (stop_requested(files.dir, files.member)) {
      hold_end_->set(HoldEnd::stopped);
      return true;
    }
    if (settings.watch_quiescent && signal_present(quiescent)) {
      hold_end_->set(HoldEnd::quiescent);
      return true;
    }
    const bool reset =
        settings.resettable && take_schedule_signal(files.dir, files.member, ScheduleSignal::Reset);
    if (reset) {
      hold_start = std::chrono::steady_clock::now();
      emit_event(emitter_, EventKind::CronReset, base::Json::object());
    } else {
      const std::uint64_t taken = settings.notes_taken->load();
      const bool fire = take_schedule_signal(files.dir, files.member, ScheduleSignal::Trigger) ||
                        taken != last_notes_taken_ ||
                        std::chrono::steady_clock::now() - hold_start >= settings.period;
      if (fire) {
        last_notes_taken_ = taken;
        emit_event(emitter_, EventKind::CronFired, base::Json::object());
        return signals_->stop->load();
      }
    }
    if (!watch.active()) {
      wait = settings.poll;
      continue;
    }
    const auto left = settings.period - (std::chrono::steady_clock::now() - hold_start);
    wait =
        std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), kWatchedHoldLook);
  }
}

bool JudgeObserver::observe(const EngineEvent& event) {
  signals_->mark_activity();
  publish(event);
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
  if (boundary && stop_at_boundary()) return true;
  return signals_->stop->load();
}

}  // namespace tessaloom
