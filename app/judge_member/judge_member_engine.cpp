// The judge member engine: the member's plan, its published turn, and its conversation as a
// watched body whose answer becomes the member's end.
#include "app/judge_member/judge_member_engine.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "app/judge_member/judge_attribution_events.hpp"
#include "app/judge_member/judge_member_config.hpp"
#include "app/judge_member/judge_member_ending.hpp"
#include "app/judge_member/judge_observer.hpp"
#include "app/judge_member/note_courier.hpp"
#include "app/judge_member/note_spool.hpp"
#include "app/run/watched_engine.hpp"
#include "app/runstore/control_record.hpp"
#include "base/fs/absolute_dir.hpp"
#include "base/fs/wakeup_event.hpp"
#include "judge/conversation/run_conversation.hpp"

namespace tessaloom {
namespace {

// One conversation as the skeleton runs it. The body owns its plan, providers' factories, the
// observer's settings and the end's context, because an engine thread that does not answer a
// condemnation outlives the watch and keeps the body alive until it ends.
class JudgeConversationBody final : public WatchedBody {
 public:
  JudgeConversationBody(vantorel::ConversationPlan plan, vantorel::ProviderFactories factories,
                        std::optional<HoldSettings> hold, DeliveredCount delivered,
                        JudgeEndContext end)
      : plan_(std::move(plan)),
        factories_(std::move(factories)),
        hold_(std::move(hold)),
        delivered_(std::move(delivered)),
        end_(std::move(end)) {}

  std::string_view engine_name() const override { return "vantorel"; }

  void work(const std::shared_ptr<WatchSignals>& signals) override {
    JudgeObserver observer(clone_event_emitter(end_.emitter), signals, hold_, delivered_,
                           end_.hold_end);
    // A condemnation raises only the member's flag, which the spawn hook leaves to the watch: the
    // wait after a lost turn looks at it too, and counts as a wait, not a stall.
    plan_.host_waits = {[signals] { return signals->stop->load(); },
                        [signals](bool waiting) {
                          if (!waiting) signals->mark_activity();
                          signals->waiting.store(waiting);
                        }};
    result_.emplace(vantorel::run_conversation(
        std::move(plan_), factories_,
        [&observer](const vantorel::EngineEvent& event) { return observer.observe(event); }));
  }

  MemberEnd finish() override { return finish_judge_member(end_, std::move(*result_)); }

  void answered_late() override {
    if (!result_) return;
    const auto& timing = *result_ ? (*result_)->timing : result_->error().timing;
    emit_judge_turn_attribution(end_.emitter, timing);
  }

  void condemning(LivenessRule rule) override {
    if (!end_.settle_notes) return;
    end_.settle_notes(vantorel::Undelivered{vantorel::Undelivered::MemberSettled{
        fmt::format("the member was condemned by its {} watchdog", liveness_rule_word(rule))}});
  }

  // A hold sleeps on its bell until its period ends: the condemnation rings it.
  std::shared_ptr<const base::WakeupEvent> stop_bell() const override {
    return hold_ ? hold_->bell : nullptr;
  }

 private:
  vantorel::ConversationPlan plan_;
  vantorel::ProviderFactories factories_;
  std::optional<HoldSettings> hold_;
  DeliveredCount delivered_;
  JudgeEndContext end_;
  std::optional<ConversationResult> result_;
};

std::optional<HoldSettings> hold_settings(const JudgeLaunch& launch,
                                          const std::filesystem::path& member_dir,
                                          const std::shared_ptr<HoldEndCell>& hold_end) {
  if (!launch.schedule) return std::nullopt;
  HoldSettings hold;
  hold.member_dir = member_dir;
  hold.period = std::chrono::seconds(launch.schedule->every);
  hold.resettable = launch.schedule->resettable;
  hold.watch_quiescent = launch.schedule->background;
  hold.hold_end = hold_end;
  // Without a descriptor the hold looks at its own pace instead of sleeping on its bell.
  if (auto bell = base::WakeupEvent::open()) {
    hold.bell = std::make_shared<const base::WakeupEvent>(std::move(*bell));
  }
  return hold;
}

// The member's notes as far as they could be set up: the spool bound for the member's note queue,
// then its courier carrying notes into the conversation's inbox once the conversation is ready.
struct MemberNotes {
  vantorel::NoteInbox member_queue;
  std::optional<NotesSpool> spool;  // until the courier takes it over
  std::filesystem::path spool_dir;
  vantorel::NoteInbox conversation_inbox;
  std::shared_ptr<std::atomic<std::uint64_t>> notes_taken =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<NoteDeliveryTracker> tracker = std::make_shared<NoteDeliveryTracker>();
  std::shared_ptr<NoteCourier> courier;

  // Answers whatever was queued or offered closed: nothing will read these notes.
  void close_unread() {
    member_queue.close_note_inbox(std::string(vantorel::kInboxDroppedText));
    conversation_inbox.close_note_inbox(std::string(vantorel::kInboxDroppedText));
  }
};

// Binds the member's spool; nothing when it cannot be bound. That is silent: the member runs
// without notes, its `control.json` names no notes directory, and a second engine finding the
// spool held is the expected case, not a fault. No note exists yet, so no outcome is published.
std::optional<MemberNotes> bind_member_notes(const std::filesystem::path& member_dir) {
  MemberNotes notes;
  auto spool = bind_notes_spool(member_dir, notes.member_queue);
  if (!spool) {
    notes.member_queue.close_note_inbox(std::string(vantorel::kInboxDroppedText));
    return std::nullopt;
  }
  notes.spool_dir = spool->dir();
  notes.spool.emplace(std::move(*spool));
  return notes;
}

// Starts the courier over the bound spool; it rings `bell` as it takes a note. A courier that
// cannot start has released the spool (its receiver stopped); the member goes on without notes
// delivery.
void start_courier(MemberNotes& notes, const EventEmitter& emitter,
                   const ThreadStarter& start_thread,
                   std::shared_ptr<const base::WakeupEvent> bell) {
  NotesSpool spool = std::move(*notes.spool);
  notes.spool.reset();
  auto courier = NoteCourier::start(
      CourierContext{clone_event_emitter(emitter), notes.member_queue, notes.conversation_inbox,
                     notes.notes_taken, notes.tracker, std::move(bell)},
      std::move(spool), start_thread);
  if (courier) notes.courier = std::make_shared<NoteCourier>(std::move(*courier));
}

// The observer's count of delivered notes, waiting up to a second for deliveries in flight.
DeliveredCount delivered_count(std::shared_ptr<NoteDeliveryTracker> tracker) {
  return [tracker = std::move(tracker)] {
    std::unique_lock lock(tracker->mutex);
    tracker->changed.wait_for(lock, std::chrono::seconds(1),
                              [&] { return tracker->in_flight == 0; });
    return tracker->delivered;
  };
}

}  // namespace

JudgeMemberEngine::JudgeMemberEngine(JudgeEngineOptions options) : options_(std::move(options)) {}

EngineOutcome JudgeMemberEngine::run(const MemberLaunch& launch, const EventEmitter& emitter,
                                     const WatchdogTimeouts& timeouts,
                                     const std::filesystem::path& member_dir) {
  const auto* judge = std::get_if<JudgeLaunch>(&launch.configs.launch);
  if (judge == nullptr) {
    return end_unstartable(emitter, "this member has no judge launch record to run");
  }
  auto notes = bind_member_notes(member_dir);
  static const EnvView kNoEnv;
  auto plan = load_judge_member_config(*judge, launch.env ? *launch.env : kNoEnv);
  if (!plan) {
    if (notes) notes->close_unread();
    return end_unstartable(emitter, plan.error());
  }
  plan->spawn_hook = std::make_shared<JudgeSpawnHook>(judge->agent_config_file, member_dir);
  if (notes) plan->note_inbox = notes->conversation_inbox;

  // The worker acts in its skill's folder, which is the member's own directory unless the
  // configuration names a skill; the address names that folder as the worker's turns will, so
  // a reader in any other folder finds it.
  write_turn_control(member_dir,
                     turn::Open{Address{judge->session + "-skill", std::nullopt,
                                        base::absolute_dir(plan->config.skill.path)}},
                     notes ? std::optional<std::filesystem::path>(notes->spool_dir) : std::nullopt);

  JudgeEndContext end;
  end.emitter = emitter;
  end.member_dir = member_dir;
  end.hold_end = std::make_shared<HoldEndCell>();
  auto hold = hold_settings(*judge, member_dir, end.hold_end);
  DeliveredCount delivered;
  if (notes) {
    start_courier(*notes, emitter, options_.start_thread, hold ? hold->bell : nullptr);
    delivered = delivered_count(notes->tracker);
  }
  if (notes && notes->courier) {
    end.notes = notes->spool_dir;
    // The body may outlive this call (an engine that never answers its condemnation); it only
    // reaches the courier while this call still holds it.
    std::weak_ptr<NoteCourier> courier = notes->courier;
    end.settle_notes = [courier](const vantorel::Undelivered& how) {
      if (auto held = courier.lock()) held->settle_queued_notes(how);
    };
  }
  if (hold && notes) hold->notes_taken = notes->notes_taken;
  auto body = std::make_shared<JudgeConversationBody>(
      std::move(*plan), options_.factories, std::move(hold), std::move(delivered), std::move(end));
  EngineOutcome outcome =
      run_watched_engine(std::move(body), emitter, timeouts, member_dir, options_);
  // Releasing the courier stops the spool's receiver and ends the courier's thread.
  notes.reset();
  return outcome;
}

}  // namespace tessaloom
