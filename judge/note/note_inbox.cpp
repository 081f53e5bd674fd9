// The note inbox: one mutex over the whole state, one condition variable for readers, and the
// rule that every reply and listener runs after the lock is released.

#include "judge/note/note_inbox.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "judge/note/undelivered.hpp"

namespace vantorel {
namespace detail {

// The three travel together only while the note is queued. `pop_locked` parts them: the reply
// stays with the inbox under the id, and the note goes to the reader.
struct PendingNote {
  Note note;
  std::uint64_t id = 0;
  NoteReplySink reply;
};

// An unanswered reply sits in either `pending` or `in_flight`. Whoever takes it out under the
// mutex is the one who sends it, which is what keeps answers to one per note.
struct NoteInboxState {
  mutable std::mutex mutex;
  std::condition_variable arrived;
  std::deque<PendingNote> pending;
  // Ordered by id, so a close answers the taken notes in the order they were submitted.
  std::map<std::uint64_t, NoteReplySink> in_flight;
  std::vector<std::pair<Note, NoteDisposition>> delivered;
  std::vector<NoteInbox::CloseListener> close_listeners;
  // Both the closed flag and the reason. Once set it is never cleared, and `pending` and
  // `in_flight` stay empty from then on.
  std::optional<std::string> closed;
  std::uint64_t next_id = 0;

  // Under the lock: the oldest pending note, moved in flight.
  std::optional<PendingNote> pop_locked() {
    if (pending.empty()) return std::nullopt;
    PendingNote entry = std::move(pending.front());
    pending.pop_front();
    // The returned entry's reply has been moved from; callers may use only its note and id.
    in_flight.emplace(entry.id, std::move(entry.reply));
    return entry;
  }

  // Removes a note from flight; the reply it held (none when a close already answered it).
  std::optional<NoteReplySink> release(std::uint64_t id) {
    // Takes the mutex itself, so it must not be called with the lock held. The reply is handed
    // back unsent for the caller to send after the lock is gone.
    std::lock_guard lock(mutex);
    auto found = in_flight.find(id);
    if (found == in_flight.end()) return std::nullopt;
    NoteReplySink reply = std::move(found->second);
    in_flight.erase(found);
    return reply;
  }
};

}  // namespace detail

NoteInbox::NoteInbox() : state_(std::make_shared<detail::NoteInboxState>()) {}

std::expected<void, std::string> NoteInbox::submit_note(Note note, NoteReplySink reply) {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) {
    std::string reason = *state_->closed;
    // The reply may call back into the inbox, which would deadlock on this mutex if it were still
    // held.
    lock.unlock();
    reply.send(NoteReply::not_delivered(reason));
    return std::unexpected(std::move(reason));
  }
  const std::uint64_t id = state_->next_id++;
  state_->pending.push_back(detail::PendingNote{std::move(note), id, std::move(reply)});
  lock.unlock();
  // Every sleeping reader wakes, but one note satisfies one of them; the others find the queue
  // empty and wait again.
  state_->arrived.notify_all();
  return {};
}

NoteReply NoteInbox::deliver_and_wait(Note note) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<NoteReply> reply;
  };
  // Shared with the callback because the waiter can wake and return while the answering thread is
  // still inside `notify_all`. A slot on the stack would be gone by then.
  auto slot = std::make_shared<Slot>();
  auto submitted = submit_note(std::move(note), [slot](NoteReply reply) {
    {
      std::lock_guard lock(slot->mutex);
      slot->reply = std::move(reply);
    }
    slot->ready.notify_all();
  });
  if (!submitted) return NoteReply::not_delivered(std::move(submitted.error()));
  std::unique_lock lock(slot->mutex);
  // The predicate covers an answer that came before the wait began as well as spurious wakeups.
  // There is no deadline, so another thread must acknowledge, drop or close.
  slot->ready.wait(lock, [&] { return slot->reply.has_value(); });
  return std::move(*slot->reply);
}

std::optional<TakenNote> NoteInbox::take_note() {
  std::lock_guard lock(state_->mutex);
  auto entry = state_->pop_locked();
  if (!entry) return std::nullopt;
  return TakenNote(std::move(entry->note), state_, entry->id);
}

std::optional<TakenNote> NoteInbox::wait_for_note(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // Tried before the deadline is looked at, so a queued note is returned even when the deadline
    // has already passed.
    if (auto entry = state_->pop_locked()) {
      return TakenNote(std::move(entry->note), state_, entry->id);
    }
    if (state_->closed) return std::nullopt;
    // The deadline is a point in time, so wakeups that bring no note do not lengthen the total
    // wait.
    if (state_->arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A note that arrived together with the deadline is still taken.
      if (auto entry = state_->pop_locked()) {
        return TakenNote(std::move(entry->note), state_, entry->id);
      }
      return std::nullopt;
    }
  }
}

std::optional<std::string> NoteInbox::closed_reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void NoteInbox::on_close(CloseListener listener) {
  std::unique_lock lock(state_->mutex);
  // Checked and registered under one lock, so a close on another thread cannot slip in between and
  // leave the listener uncalled.
  if (!state_->closed) {
    state_->close_listeners.push_back(std::move(listener));
    return;
  }
  std::string reason = *state_->closed;
  lock.unlock();
  listener(reason);
}

void NoteInbox::close_note_inbox(const std::string& reason) {
  std::vector<CloseListener> listeners;
  std::vector<NoteReplySink> replies;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = reason;
    // Moved out under the lock and run after it, so listeners can use the inbox again.
    listeners = std::move(state_->close_listeners);
    state_->close_listeners.clear();
    for (detail::PendingNote& entry : state_->pending) replies.push_back(std::move(entry.reply));
    state_->pending.clear();
    for (auto& [id, reply] : state_->in_flight) replies.push_back(std::move(reply));
    state_->in_flight.clear();
  }
  state_->arrived.notify_all();
  // Listeners run before the replies, so a `deliver_and_wait` caller whose note is answered by
  // this close wakes only after they have returned.
  for (CloseListener& listener : listeners) listener(reason);
  for (NoteReplySink& reply : replies) reply.send(NoteReply::not_delivered(reason));
}

std::vector<std::pair<Note, NoteDisposition>> NoteInbox::delivered() const {
  std::lock_guard lock(state_->mutex);
  return state_->delivered;
}

// The move leaves the source with a null `state_`, by which `let_go` knows it has nothing to
// answer.
TakenNote::TakenNote(TakenNote&& other) noexcept
    : note_(std::move(other.note_)),
      state_(std::move(other.state_)),
      id_(other.id_),
      acknowledged_(other.acknowledged_) {}

TakenNote& TakenNote::operator=(TakenNote&& other) noexcept {
  if (this != &other) {
    // Answers the note held so far before its id is overwritten; otherwise its reply would stay in
    // flight until the inbox closed.
    let_go();
    note_ = std::move(other.note_);
    state_ = std::move(other.state_);
    id_ = other.id_;
    acknowledged_ = other.acknowledged_;
  }
  return *this;
}

TakenNote::~TakenNote() {
  let_go();
}

void TakenNote::let_go() {
  if (!state_ || acknowledged_) return;
  if (auto reply = state_->release(id_)) {
    reply->send(NoteReply::not_delivered(std::string(kLetGoUnansweredText)));
  }
  state_.reset();
}

void acknowledge_note(TakenNote& taken, NoteDisposition disposition) {
  if (!taken.state_ || taken.acknowledged_) return;
  std::optional<NoteReplySink> reply;
  {
    std::lock_guard lock(taken.state_->mutex);
    // Recorded even when a close has already answered the sender. The disposition is copied here
    // because the reply below moves it.
    taken.state_->delivered.emplace_back(taken.note_, disposition);
    auto found = taken.state_->in_flight.find(taken.id_);
    if (found != taken.state_->in_flight.end()) {
      reply = std::move(found->second);
      taken.state_->in_flight.erase(found);
    }
  }
  // Set before the reply runs, so a callback that reaches this note again finds it settled.
  taken.acknowledged_ = true;
  if (reply) reply->send(NoteReply::delivered(std::move(disposition)));
}

NoteInboxGuard::~NoteInboxGuard() {
  // Empty only after a move: the move constructor swaps in `nullopt`, since a plainly moved
  // optional would still count as holding an inbox.
  if (inbox_) inbox_->close_note_inbox(std::string(kInboxDroppedText));
}

void settle_inbox_on_drop(NoteInbox& inbox, bool loop_started) {
  // The encoded text becomes the close reason, so notes submitted later are refused with it too.
  Undelivered reason =
      loop_started
          ? Undelivered{Undelivered::MemberSettled{"the conversation's note inbox was dropped"}}
          : Undelivered{Undelivered::NoConversation{
                "the conversation's note inbox was dropped before any turn opened"}};
  inbox.close_note_inbox(encode_undelivered(reason));
}

}  // namespace vantorel
