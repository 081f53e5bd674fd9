// The note courier: the judge member's thread that carries queued notes one at a time into the
// running conversation, publishes what became of each and answers its offer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/event/emitter.hpp"
#include "app/judge_member/note_spool.hpp"
#include "app/run/member_engine.hpp"
#include "judge/note/note_inbox.hpp"
#include "judge/note/undelivered.hpp"

namespace base {
class WakeupEvent;
}

namespace tessaloom {

// Shared by the courier and the judge observer: notes being delivered and notes delivered.
// Both counts change under `mutex`; every change of `delivered` is followed by waking `changed`.
struct NoteDeliveryTracker {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t in_flight = 0;
  std::uint64_t delivered = 0;
};

// What the courier thread owns: the member's emitter, the member's note queue (filled by the
// spool's receiver), the conversation's own inbox it delivers into, the count of notes taken
// (read by the observer's hold) and the delivery tracker; the bell, when there is one, is rung
// after each note taken so that a holding member wakes at once.
struct CourierContext {
  EventEmitter emitter;
  vantorel::NoteInbox member_queue;
  vantorel::NoteInbox conversation_inbox;
  std::shared_ptr<std::atomic<std::uint64_t>> notes_taken;
  std::shared_ptr<NoteDeliveryTracker> tracker;
  std::shared_ptr<const base::WakeupEvent> notes_bell;
};

// The courier handle the member engine keeps: the courier thread, the spool binding, a handle
// on the member's note queue. The courier ends once the member's queue is closed, also while it
// waits on a delivery the conversation never answers. Dropping the handle releases the spool
// binding (receiver stopped and waited for), closes the member's queue with
// "the inbox was dropped without being closed" when nothing closed it before, and waits for the
// courier thread, so a released member leaves no thread behind. Move-only.
class NoteCourier {
 public:
  // Starts the courier thread (`start_thread` empty: std::thread); on failure gives the
  // system's text and releases `spool` and the queue at once, as dropping the handle does.
  static std::expected<NoteCourier, std::string> start(CourierContext context, NotesSpool spool,
                                                       const ThreadStarter& start_thread);

  NoteCourier(NoteCourier&&) noexcept;
  NoteCourier& operator=(NoteCourier&&) noexcept;
  NoteCourier(const NoteCourier&) = delete;
  NoteCourier& operator=(const NoteCourier&) = delete;
  ~NoteCourier();

  // Settles every still-queued note with `how`: a not-delivered event for each, in queue order,
  // then the queue closed with its JSON text, which answers their offers and closes the spool.
  void settle_queued_notes(const vantorel::Undelivered& how);

  const std::filesystem::path& spool_dir() const;

 private:
  struct State;
  explicit NoteCourier(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Emits `turn-interrupted` for one note: {"member", "delivered", "input_bytes", "reason" (only
// when not delivered: the display of `not_delivered`)}; "member" is the emitter's member label,
// or "" without one. An empty `not_delivered` means the note was delivered.
void emit_note_outcome(const EventEmitter& emitter, std::uint64_t input_bytes,
                       const std::optional<vantorel::Undelivered>& not_delivered);

}  // namespace tessaloom
