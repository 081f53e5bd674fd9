#pragma once

// The judge member's observer of its conversation: every engine event stamps the activity clock
// and becomes the member's turn event; a scheduled member is held between supervisor turns until
// its schedule fires again; a stop (condemnation, or a stop file seen at a turn boundary or at
// the hold) answers "stop".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/event/emitter.hpp"
#include "app/run/clock_rule.hpp"
#include "app/run/watched_engine.hpp"
#include "judge/conversation/engine_event.hpp"

namespace base {
class WakeupEvent;
}

namespace tessaloom {

// Why a stop file ended a conversation: not at all, a stop file at the hold, a stop file seen at
// a turn boundary (a cancel between turns of an unscheduled or running member), the same seen as
// a lost turn ended (a cancel that tore the turn down, `cancel --kill`), or the run's quiescent
// file at the hold.
enum class HoldEnd { not_set, stopped, cancelled, cancelled_mid_turn, quiescent };

// The one `HoldEnd` of a conversation, written by the observer at most once and read by the
// member's end once the conversation has answered.
class HoldEndCell {
 public:
  void set(HoldEnd end) {
    std::scoped_lock lock(mutex_);
    end_ = end;
  }
  HoldEnd get() const {
    std::scoped_lock lock(mutex_);
    return end_;
  }

 private:
  mutable std::mutex mutex_;
  HoldEnd end_ = HoldEnd::not_set;
};

// A scheduled member's hold: where its signal files are (`<run>/signals`, found from the member
// directory), how long a period is, whether reset and quiescent files count, and the courier's
// count of notes handed over (a note handed over since the last firing fires the hold at once).
// The hold sleeps on a watch of the signals directory and on its bell, which the courier rings as
// it hands a note over and the member's watch rings once it raised the stop flag, until the period
// ends: a waiting member looks only when something changed. `poll` is the wait before its first
// look, and its pace where the directory cannot be watched or there is no bell.
struct HoldSettings {
  std::filesystem::path member_dir;
  std::chrono::nanoseconds period{0};
  bool resettable = false;
  bool watch_quiescent = false;
  std::shared_ptr<std::atomic<std::uint64_t>> notes_taken =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<const base::WakeupEvent> bell;
  std::shared_ptr<HoldEndCell> hold_end = std::make_shared<HoldEndCell>();
  std::chrono::nanoseconds poll = kClockTick;
};

// How many notes the conversation has taken in so far. The conversation answers a note as it
// takes it in, so the count is current when a worker turn starts.
using DeliveredCount = std::function<std::uint64_t()>;

// Told, as a worker turn starts (true) and ends (false), whether one is running: the member's
// control.json says so.
using WorkerTurnState = std::function<void(bool running)>;

// The observer of one conversation. Runs on the engine thread, one call at a time; it shares
// only the watch signals (activity stamp, stop flag), the hold's cells and the delivery count.
class JudgeObserver {
 public:
  JudgeObserver(EventEmitter emitter, std::shared_ptr<WatchSignals> signals,
                std::optional<HoldSettings> hold, DeliveredCount delivered,
                std::shared_ptr<HoldEndCell> hold_end, WorkerTurnState worker_turn = {});

  // Publishes the event, holds a scheduled member after an instructing supervisor turn, and
  // answers whether the conversation is to stop now.
  bool observe(const vantorel::EngineEvent& event);

 private:
  std::optional<InstructionOrigin> origin_of(const vantorel::EngineEvent::TurnStarted& started);
  void publish(const vantorel::EngineEvent& event);
  bool stop_at_boundary(const vantorel::EngineEvent& event);
  bool hold();

  EventEmitter emitter_;
  std::shared_ptr<WatchSignals> signals_;
  std::optional<HoldSettings> hold_;
  DeliveredCount delivered_;
  std::shared_ptr<HoldEndCell> hold_end_;
  WorkerTurnState worker_turn_;
  std::uint64_t last_delivered_ = 0;
  std::uint64_t last_notes_taken_ = 0;
  bool armed_ = false;
};

}  // namespace tessaloom
