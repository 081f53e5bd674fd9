// The note courier thread and its handle. The courier waits on the member's queue without a
// tick: a queued note or the queue's close wakes it, so an idle member costs nothing. A delivery
// the conversation never answers is given up when the member's queue closes, so a condemned
// member's courier ends instead of waiting on a conversation that will not read again.
#include "app/judge_member/note_courier.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/event/payloads.hpp"
#include "base/error/exception_text.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/wakeup_event.hpp"
#include "base/json/json.hpp"

namespace tessaloom {

namespace {

// How long one wait on the member's queue lasts before it is renewed; only a bound on a single
// sleep, since a note or the close wakes the courier at once.
constexpr std::chrono::hours kQueueWaitSlice{1};

// Wakes the courier out of a delivery: the conversation's answer, or the member's queue closing.
struct DeliveryWake {
  std::mutex mutex;
  std::condition_variable changed;
  bool queue_closed = false;
};

// Hands the note to the conversation's inbox and waits for its answer, or, once the member's
// queue has closed, gives the delivery up with the queue's reason (the note's offer has been
// answered closed by that close already).
vantorel::NoteReply deliver(CourierContext& context,
                            const std::shared_ptr<DeliveryWake>& wake_handle, vantorel::Note note) {
  auto answer = std::make_shared<std::optional<vantorel::NoteReply>>();
  (void)context.conversation_inbox.submit_note(std::move(note),
                                               [wake_handle, answer](vantorel::NoteReply reply) {
                                                 {
                                                   std::lock_guard lock(wake_handle->mutex);
                                                   *answer = std::move(reply);
                                                 }
                                                 wake_handle->changed.notify_all();
                                               });
  // Counted and rung only once the note sits in the conversation's inbox: a hold woken earlier
  // would let the next worker turn start before the note could be read.
  context.notes_taken->fetch_add(1);
  if (context.notes_bell) context.notes_bell->signal();
  DeliveryWake& wake = *wake_handle;
  std::unique_lock lock(wake.mutex);
  wake.changed.wait(lock, [&] { return answer->has_value() || wake.queue_closed; });
  if (answer->has_value()) return std::move(**answer);
  lock.unlock();
  return vantorel::NoteReply::not_delivered(
      context.member_queue.closed_reason().value_or(std::string(vantorel::kInboxDroppedText)));
}

void record_delivery_end(NoteDeliveryTracker& tracker, bool delivered) {
  {
    std::lock_guard lock(tracker.mutex);
    --tracker.in_flight;
    if (delivered) ++tracker.delivered;
  }
  tracker.changed.notify_all();
}

void note_courier_thread(CourierContext context, const std::shared_ptr<DeliveryWake>& wake) {
  for (;;) {
    if (context.member_queue.closed_reason()) return;
    auto taken =
        context.member_queue.wait_for_note(std::chrono::steady_clock::now() + kQueueWaitSlice);
    if (!taken) continue;
    vantorel::Note copy = taken->note();
    const std::uint64_t input_bytes = copy.text.size();
    {
      std::lock_guard lock(context.tracker->mutex);
      ++context.tracker->in_flight;
    }
    auto reply = deliver(context, wake, std::move(copy));
    if (auto* refused = std::get_if<vantorel::NoteReply::NotDelivered>(&reply.value)) {
      const auto how = vantorel::decode_undelivered(refused->reason);
      record_delivery_end(*context.tracker, false);
      emit_note_outcome(context.emitter, input_bytes, how);
      // Nothing reads notes any more: later and waiting notes are refused now, not left waiting.
      context.member_queue.close_note_inbox(vantorel::encode_undelivered(how));
      continue;
    }
    record_delivery_end(*context.tracker, true);
    emit_note_outcome(context.emitter, input_bytes, std::nullopt);
    vantorel::acknowledge_note(*taken,
                               std::get<vantorel::NoteReply::Delivered>(reply.value).disposition);
  }
}

// A courier that fails still ends the member's notes: the queue closes with the failure, so
// every waiting offer is answered and the failure is on standard error.
void run_courier(CourierContext context, const std::shared_ptr<DeliveryWake>& wake) {
  auto queue = context.member_queue;
  std::string failure;
  try {
    note_courier_thread(std::move(context), wake);
    return;
  } catch (...) {
    failure = base::exception_text(std::current_exception(), "unknown failure");
  }
  const auto text = fmt::format("the note courier stopped: {}", failure);
  (void)base::write_all(2, fmt::format("tessaloom: {}\n", text));
  queue.close_note_inbox(
      vantorel::encode_undelivered({vantorel::Undelivered::MemberSettled{text}}));
}

}  // namespace

struct NoteCourier::State {
  EventEmitter emitter;
  vantorel::NoteInbox member_queue;
  std::optional<NotesSpool> spool;
  std::filesystem::path spool_dir;
  std::thread thread;

  ~State() {
    // The receiver first, so no offer is claimed into a queue that is about to close.
    spool.reset();
    if (!member_queue.closed_reason()) {
      member_queue.close_note_inbox(std::string(vantorel::kInboxDroppedText));
    }
    if (thread.joinable()) thread.join();
  }
};

NoteCourier::NoteCourier(std::unique_ptr<State> state) : state_(std::move(state)) {}
NoteCourier::NoteCourier(NoteCourier&&) noexcept = default;
NoteCourier& NoteCourier::operator=(NoteCourier&&) noexcept = default;
NoteCourier::~NoteCourier() = default;

std::expected<NoteCourier, std::string> NoteCourier::start(CourierContext context, NotesSpool spool,
                                                           const ThreadStarter& start_thread) {
  auto state = std::make_unique<State>();
  state->emitter = clone_event_emitter(context.emitter);
  state->member_queue = context.member_queue;
  state->spool_dir = spool.dir();
  // Held by the state from here, so a failed start releases it, and closes the queue, at once.
  state->spool.emplace(std::move(spool));

  auto wake = std::make_shared<DeliveryWake>();
  context.member_queue.on_close([wake](const std::string&) {
    {
      std::lock_guard lock(wake->mutex);
      wake->queue_closed = true;
    }
    wake->changed.notify_all();
  });
  std::function<void()> body = [context = std::move(context), wake]() mutable {
    run_courier(std::move(context), wake);
  };
  try {
    state->thread = start_thread ? start_thread(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return NoteCourier(std::move(state));
}

void NoteCourier::settle_queued_notes(const vantorel::Undelivered& how) {
  std::vector<vantorel::TakenNote> taken;
  while (auto note = state_->member_queue.take_note()) taken.push_back(std::move(*note));
  for (const auto& note : taken) emit_note_outcome(state_->emitter, note.note().text.size(), how);
  state_->member_queue.close_note_inbox(vantorel::encode_undelivered(how));
}

const std::filesystem::path& NoteCourier::spool_dir() const {
  return state_->spool_dir;
}

void emit_note_outcome(const EventEmitter& emitter, std::uint64_t input_bytes,
                       const std::optional<vantorel::Undelivered>& not_delivered) {
  TurnInterruption record{emitter.labels.member.value_or(""), !not_delivered.has_value(),
                          input_bytes};
  if (not_delivered) record.reason = vantorel::display_undelivered(*not_delivered);
  emit_event(emitter, EventKind::TurnInterrupted, interruption_to_value(record));
}

}  // namespace tessaloom
