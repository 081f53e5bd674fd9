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
#include "app/run/engine_outcome.hpp"
#include "app/run/member_report.hpp"
#include "app/run/watched_engine.hpp"
#include "app/runstore/control_record.hpp"
#include "base/fs/absolute_dir.hpp"
#include "base/fs/wakeup_event.hpp"
#include "judge/conversation/run_conversation.hpp"
#include "judge/engine/history_scope.hpp"

namespace tessaloom {
namespace {

// One conversation as the skeleton runs it. The body owns its plan, providers' factories, the
// observer's settings and the end's context, because an engine thread that does not answer a
// condemnation outlives the watch and keeps the body alive until it ends.
class JudgeConversationBody final : public WatchedBody {
 public:
  JudgeConversationBody(vantorel::ConversationPlan plan, vantorel::ProviderFactories factories,
                        std::optional<HoldSettings> hold, DeliveredCount delivered,
                        JudgeEndContext end, Address worker_address, RunNumber numbered)
      : plan_(std::move(plan)),
        factories_(std::move(factories)),
        hold_(std::move(hold)),
        delivered_(std::move(delivered)),
        end_(std::move(end)),
        worker_address_(std::move(worker_address)),
        numbered_(numbered) {}

  std::string_view engine_name() const override { return "vantorel"; }

  void work(const std::shared_ptr<WatchSignals>& signals) override {
    // control.json says whether a worker turn runs: between its turns nothing listens at its
    // address, and an interrupt is then answered so without asking the driver.
    JudgeObserver observer(
        clone_event_emitter(end_.emitter), signals, hold_, delivered_, end_.hold_end,
        [this](bool running) {
          if (running) {
            write_turn_control(end_.member_dir, turn::Open{worker_address_}, end_.notes);
          } else {
            write_turn_control(end_.member_dir, turn::BetweenTurns{worker_address_}, end_.notes);
          }
        });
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

  MemberEnd finish() override {
    MemberEnd end = finish_judge_member(end_, std::move(*result_));
    if (auto* report = std::get_if<member_end::Report>(&end)) report->numbered = numbered_;
    if (auto* death = std::get_if<member_end::Death>(&end)) death->numbered = numbered_;
    return end;
  }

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
  Address worker_address_;
  RunNumber numbered_;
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

// The member's notes, when its spool could be bound: the courier carrying each note into the
// conversation, and the bound spool, kept answering offers once the member has ended.
struct MemberNotes {
  std::shared_ptr<NoteCourier> courier;
  NotesSpool spool;
};

// Binds the member's spool; nothing when it cannot be bound. That is silent: the member runs
// without notes, its `control.json` names no notes directory, and a second engine finding the
// spool held is the expected case, not a fault. No note exists yet, so no outcome is published.
// The courier rings `bell` as it hands a note over.
std::optional<MemberNotes> bind_member_notes(const std::filesystem::path& member_dir,
                                             const EventEmitter& emitter,
                                             std::shared_ptr<const base::WakeupEvent> bell) {
  auto courier = std::make_shared<NoteCourier>(clone_event_emitter(emitter), std::move(bell));
  auto spool = bind_notes_spool(member_dir, courier);
  if (!spool) return std::nullopt;
  return MemberNotes{std::move(courier), std::move(*spool)};
}

// The observer's count of notes the conversation has taken in.
DeliveredCount delivered_count(std::shared_ptr<NoteCourier> courier) {
  return [courier = std::move(courier)] { return courier->delivered(); };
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
  const std::uint64_t launch_number = next_launch(member_dir);
  JudgeEndContext end;
  end.emitter = emitter;
  end.member_dir = member_dir;
  end.hold_end = std::make_shared<HoldEndCell>();
  auto hold = hold_settings(*judge, member_dir, end.hold_end);
  const bool scheduled = hold.has_value();
  // An earlier launch of this member left its spool answering offers: this launch binds it anew.
  ended_spools_.take_back(member_dir / "notes");
  auto notes = bind_member_notes(member_dir, emitter, hold ? hold->bell : nullptr);
  // The member's end for its notes: whatever the conversation still held is answered with `how`,
  // and the spool is kept answering offers closed while the run goes on.
  const auto end_notes = [&](vantorel::Undelivered how) {
    if (!notes) return;
    notes->courier->retire(how);
    ended_spools_.keep(std::move(notes->spool));
  };

  static const EnvView kNoEnv;
  auto plan = load_judge_member_config(*judge, launch.env ? *launch.env : kNoEnv);
  if (!plan) {
    end_notes({vantorel::Undelivered::NoConversation{"the member could not start"}});
    return end_unstartable(emitter, plan.error());
  }
  plan->spawn_hook = std::make_shared<JudgeSpawnHook>(judge->agent_config_file, member_dir);
  if (notes) plan->note_inbox = notes->courier->conversation_inbox();
  plan->launch = launch_number;

  // The worker acts in its skill's folder, which is the member's own directory unless the
  // configuration names a skill; the address names that folder as the worker's turns will, so
  // a reader in any other folder finds it. Its session is the one the conversation settled on
  // (VANTOREL_SESSION may have replaced the member's own), under the worker's name for it in
  // this launch. No worker turn runs yet: the record says where the first will listen.
  Address worker_address{vantorel::worker_session_name(plan->config.session, plan->launch),
                         std::nullopt,
                         base::absolute_dir(plan->config.skill.path)};
  write_turn_control(
      member_dir, turn::BetweenTurns{worker_address},
      notes ? std::optional<std::filesystem::path>(notes->spool.dir()) : std::nullopt);

  DeliveredCount delivered;
  if (notes) {
    delivered = delivered_count(notes->courier);
    end.notes = notes->spool.dir();
    end.settle_notes = [courier = notes->courier](const vantorel::Undelivered& how) {
      courier->settle(how);
    };
    if (hold) hold->notes_taken = notes->courier->notes_taken();
  }
  // A member launched again after each firing it depends on keeps every launch's report, each
  // under its number; report.json holds the latest.
  RunNumber numbered;
  if (launch.relaunched) numbered = NumberedRun{NumberedRun::Kind::launch, launch_number};
  auto body = std::make_shared<JudgeConversationBody>(
      std::move(*plan), options_.factories, std::move(hold), std::move(delivered), std::move(end),
      std::move(worker_address), numbered);
  EngineOutcome outcome =
      run_watched_engine(std::move(body), emitter, timeouts, member_dir, options_);
  // Every end settled the notes already but an engine thread that ended without answering.
  end_notes({vantorel::Undelivered::MemberSettled{"the member ended"}});
  // A scheduled member paces its turns inside this one conversation: once it is over, no clock
  // of the member is left for a trigger or a reset to steer.
  if (scheduled) note_member_ended(member_dir, outcome);
  return outcome;
}

std::uint64_t JudgeMemberEngine::next_launch(const std::filesystem::path& member_dir) {
  const std::lock_guard lock(launches_mutex_);
  return ++launches_[member_dir];
}

void JudgeMemberEngine::run_settled() {
  ended_spools_.stop_all();
}

}  // namespace tessaloom
