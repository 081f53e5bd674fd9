// The note courier: hands each note a judge member's spool accepted to the running conversation
// and publishes what became of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/event/emitter.hpp"
#include "judge/note/note.hpp"
#include "judge/note/note_inbox.hpp"
#include "judge/note/note_reply.hpp"
#include "judge/note/undelivered.hpp"

namespace base {
class WakeupEvent;
}

namespace tessaloom {

// Carries a judge member's notes into its conversation. Each note goes into the conversation's
// inbox the moment the spool's receiver has read it, so that notes offered together wait there
// together and the turn that takes them takes them all; the note's reply hears what became of
// it. While the member runs, each note's fate is published (`turn-interrupted`); it counts the
// notes handed over (a scheduled member's hold fires when that count moves, and the bell, when
// there is one, is rung) and the notes the conversation took in (a worker turn after new ones is
// "delivered"). The conversation's inbox closes when the conversation ends, and with it the
// member's spool. Shared by the receiver's thread, the conversation's thread (which answers
// notes) and the member's engine; every call is safe from any thread.
class NoteCourier {
 public:
  NoteCourier(EventEmitter emitter, std::shared_ptr<const base::WakeupEvent> bell);

  // The inbox the conversation reads and closes.
  vantorel::NoteInbox conversation_inbox() const;

  // Hands `note` to the conversation; `reply` gets what became of it, at once when the
  // conversation has ended.
  void hand_over(vantorel::Note note, vantorel::NoteReplySink reply);

  // The member ends with `how`: every note the conversation has not taken in is answered with it
  // and published, and the conversation's inbox (so the spool) is closed with it, unless the
  // conversation closed it before. After that nothing more is published: what becomes of a later
  // offer is said to its offerer alone.
  void settle(const vantorel::Undelivered& how);

  // As `settle` for a member whose end has been published already: nothing is published first.
  void retire(const vantorel::Undelivered& how);

  // The count of notes handed to the conversation.
  std::shared_ptr<std::atomic<std::uint64_t>> notes_taken() const;

  // How many notes the conversation has taken in so far.
  std::uint64_t delivered() const;

 private:
  struct Outcomes;
  vantorel::NoteInbox inbox_;
  std::shared_ptr<Outcomes> outcomes_;
  std::shared_ptr<std::atomic<std::uint64_t>> notes_taken_;
  std::shared_ptr<const base::WakeupEvent> bell_;
};

// Emits `turn-interrupted` for one note: {"member", "delivered", "input_bytes", "reason" (only
// when not delivered: the display of `not_delivered`)}; "member" is the emitter's member label,
// or "" without one. An empty `not_delivered` means the note was delivered.
void emit_note_outcome(const EventEmitter& emitter, std::uint64_t input_bytes,
                       const std::optional<vantorel::Undelivered>& not_delivered);

}  // namespace tessaloom
