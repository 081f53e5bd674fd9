#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "judge/note/note.hpp"
#include "judge/note/note_reply.hpp"

namespace vantorel {

namespace detail {
struct NoteInboxState;
}

class TakenNote;

inline constexpr std::string_view kInboxDroppedText = "the inbox was dropped without being closed";

// A thread-safe channel that carries notes into a running conversation and carries back
// exactly one answer for each. A shared handle: copies reach the same inbox. Open from creation
// until the first close, which answers every note still pending or taken and refuses every later
// one with the first close reason. No lock is held while a reply or a listener runs, so either
// may use the inbox again.
class NoteInbox {
 public:
  using CloseListener = std::move_only_function<void(const std::string&)>;

  NoteInbox();

  // Queues the note, or, once closed, answers it `NotDelivered` at once and refuses it with the
  // close reason.
  std::expected<void, std::string> submit_note(Note note, NoteReplySink reply);
  std::expected<void, std::string> submit_note(Note note,
                                               std::move_only_function<void(NoteReply)> reply) {
    return submit_note(std::move(note), NoteReplySink(std::move(reply)));
  }

  // Submits the note and blocks until its answer arrives (a refused one is answered at once).
  NoteReply deliver_and_wait(Note note);

  // The oldest pending note, now in flight; nothing when none is pending. Never blocks.
  std::optional<TakenNote> take_note();

  // As `take_note`, sleeping until a note arrives, the inbox closes or the deadline passes.
  std::optional<TakenNote> wait_for_note(std::chrono::steady_clock::time_point deadline);

  std::optional<std::string> closed_reason() const;

  // Called once with the close reason: at once when already closed, else at the close.
  void on_close(CloseListener listener);

  // Closes with `reason` (a later close changes nothing), then calls the listeners in
  // registration order, then answers the pending notes in queue order and the notes in flight.
  void close_note_inbox(const std::string& reason);

  // Every acknowledged note with its disposition, in acknowledgement order.
  std::vector<std::pair<Note, NoteDisposition>> delivered() const;

 private:
  friend class TakenNote;
  std::shared_ptr<detail::NoteInboxState> state_;
};

// A note a reader took out of its inbox. Acknowledging it answers `Delivered`; dropping it
// unacknowledged answers `NotDelivered` with `kLetGoUnansweredText`, unless the inbox closed in
// the meantime and answered it already.
class TakenNote {
 public:
  TakenNote(TakenNote&& other) noexcept;
  TakenNote& operator=(TakenNote&& other) noexcept;
  TakenNote(const TakenNote&) = delete;
  TakenNote& operator=(const TakenNote&) = delete;
  ~TakenNote();

  const Note& note() const { return note_; }
  std::uint64_t id() const { return id_; }
  bool acknowledged() const { return acknowledged_; }

 private:
  friend class NoteInbox;
  friend void acknowledge_note(TakenNote& taken, NoteDisposition disposition);
  TakenNote(Note note, std::shared_ptr<detail::NoteInboxState> state, std::uint64_t id)
      : note_(std::move(note)), state_(std::move(state)), id_(id) {}
  void let_go();

  Note note_;
  std::shared_ptr<detail::NoteInboxState> state_;
  std::uint64_t id_ = 0;
  bool acknowledged_ = false;
};

// Records the note as delivered with `disposition` and answers it, unless a close already did;
// a note acknowledged twice is answered once.
void acknowledge_note(TakenNote& taken, NoteDisposition disposition);

// The inbox handle that the conversation state and the judge member hold: dropping it closes
// the inbox with `kInboxDroppedText` (after a regular close this changes nothing).
class NoteInboxGuard {
 public:
  explicit NoteInboxGuard(NoteInbox inbox) : inbox_(std::move(inbox)) {}
  NoteInboxGuard(NoteInboxGuard&& other) noexcept
      : inbox_(std::exchange(other.inbox_, std::nullopt)) {}
  NoteInboxGuard& operator=(NoteInboxGuard&&) = delete;
  NoteInboxGuard(const NoteInboxGuard&) = delete;
  NoteInboxGuard& operator=(const NoteInboxGuard&) = delete;
  ~NoteInboxGuard();

  NoteInbox& inbox() { return *inbox_; }

 private:
  std::optional<NoteInbox> inbox_;
};

// The engine's final close of its inbox when its conversation state goes away: `MemberSettled`
// when the conversation loop had started, `NoConversation` when no turn ever opened (both as
// their JSON text). After a regular close it changes nothing.
void settle_inbox_on_drop(NoteInbox& inbox, bool loop_started);

}  // namespace vantorel
