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
#include "app/run/watched_engine.hpp"
#include "app/runstore/control_record.hpp"
#include "judge/conversation/run_conversation.hpp"

namespace tessaloom {
namespace {

// One conversation as the skeleton runs it. The body owns its plan, providers' factories, the
// observer's settings and the end's context, because an engine thread that does not answer a
// condemnation outlives the watch and keeps the body alive until it ends.
class JudgeConversationBody final : public WatchedBody {
 public:
  JudgeConversationBody(vantorel::ConversationPlan plan, vantorel::ProviderFactories factories,
                        std::optional<HoldSettings> hold, JudgeEndContext end)
      : plan_(std::move(plan)),
        factories_(std::move(factories)),
        hold_(std::move(hold)),
        end_(std::move(end)) {}

  std::string_view engine_name() const override { return "vantorel"; }

  void work(const std::shared_ptr<WatchSignals>& signals) override {
    JudgeObserver observer(clone_event_emitter(end_.emitter), signals, hold_, DeliveredCount(),
                           end_.hold_end);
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

 private:
  vantorel::ConversationPlan plan_;
  vantorel::ProviderFactories factories_;
  std::optional<HoldSettings> hold_;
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
  return hold;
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
  static const EnvView kNoEnv;
  auto plan = load_judge_member_config(*judge, launch.env ? *launch.env : kNoEnv);
  if (!plan) return end_unstartable(emitter, plan.error());
  plan->spawn_hook = std::make_shared<JudgeSpawnHook>(judge->agent_config_file, member_dir);

  std::optional<std::filesystem::path> notes;
  write_turn_control(member_dir,
                     turn::Open{Address{judge->session + "-skill", std::nullopt, judge->worktree}},
                     notes);

  JudgeEndContext end;
  end.emitter = emitter;
  end.member_dir = member_dir;
  end.notes = notes;
  end.hold_end = std::make_shared<HoldEndCell>();
  auto hold = hold_settings(*judge, member_dir, end.hold_end);
  auto body = std::make_shared<JudgeConversationBody>(std::move(*plan), options_.factories,
                                                      std::move(hold), std::move(end));
  return run_watched_engine(std::move(body), emitter, timeouts, member_dir, options_);
}

}  // namespace tessaloom
