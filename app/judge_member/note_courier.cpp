// The note courier. It has no thread of its own: a note goes into the conversation's inbox on the
// receiver's thread, and what became of it is published on whichever thread answers it (the
// conversation's as it takes notes in, the receiver's for a conversation that has ended, the
// member's as it settles them).
#include "app/judge_member/note_courier.hpp"

#include <mutex>
#include <utility>

#include "app/event/payloads.hpp"
#include "base/fs/wakeup_event.hpp"

namespace tessaloom {

// What the replies of the handed-over notes share: the count of notes taken in, and the
// publishing of each note's fate, which ends with the member. Held apart from the inbox, whose
// waiting notes hold it in their replies.
struct NoteCourier::Outcomes {
  EventEmitter emitter;
  std::atomic<std::uint64_t> delivered{0};
  std::mutex mutex;    // held while publishing, so none is under way once `ended` is set
  bool ended = false;  // under `mutex`

  void answered(std::uint64_t input_bytes, const vantorel::NoteReply& reply) {
    const auto* refused = std::get_if<vantorel::NoteReply::NotDelivered>(&reply.value);
    if (refused == nullptr) delivered.fetch_add(1);
    std::lock_guard lock(mutex);
    if (ended) return;
    emit_note_outcome(
        emitter, input_bytes,
        refused ? std::optional(vantorel::decode_undelivered(refused->reason)) : std::nullopt);
  }

  void end() {
    std::lock_guard lock(mutex);
    ended = true;
  }
};

NoteCourier::NoteCourier(EventEmitter emitter, std::shared_ptr<const base::WakeupEvent> bell)
    : outcomes_(std::make_shared<Outcomes>()),
      notes_taken_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      bell_(std::move(bell)) {
  outcomes_->emitter = std::move(emitter);
}

vantorel::NoteInbox NoteCourier::conversation_inbox() const {
  return inbox_;
}

void NoteCourier::hand_over(vantorel::Note note, vantorel::NoteReplySink reply) {
  const std::uint64_t input_bytes = note.text.size();
  auto submitted = inbox_.submit_note(
      std::move(note), [outcomes = outcomes_, input_bytes,
                        reply = std::move(reply)](vantorel::NoteReply answer) mutable {
        outcomes->answered(input_bytes, answer);
        reply.send(std::move(answer));
      });
  if (!submitted) return;
  // Counted and rung only once the note sits in the conversation's inbox: a hold woken earlier
  // would let the next worker turn start before the note could be read.
  notes_taken_->fetch_add(1);
  if (bell_) bell_->signal();
}

void NoteCourier::settle(const vantorel::Undelivered& how) {
  inbox_.close_note_inbox(vantorel::encode_undelivered(how));
  outcomes_->end();
}

void NoteCourier::retire(const vantorel::Undelivered& how) {
  outcomes_->end();
  inbox_.close_note_inbox(vantorel::encode_undelivered(how));
}

std::shared_ptr<std::atomic<std::uint64_t>> NoteCourier::notes_taken() const {
  return notes_taken_;
}

std::uint64_t NoteCourier::delivered() const {
  return outcomes_->delivered.load();
}

void emit_note_outcome(const EventEmitter& emitter, std::uint64_t input_bytes,
                       const std::optional<vantorel::Undelivered>& not_delivered) {
  TurnInterruption record{emitter.labels.member.value_or(""), !not_delivered.has_value(),
                          input_bytes};
  if (not_delivered) record.reason = vantorel::display_undelivered(*not_delivered);
  emit_event(emitter, EventKind::TurnInterrupted, interruption_to_value(record));
}

}  // namespace tessaloom
