// The watched-engine skeleton: one member's work on an engine thread, the launch thread watching
// it (heartbeat events, the heartbeat and activity rules, each looked at when it is due),
// condemnation with a bounded wait, the engine thread joined or let go, and the member's end
// published once.
#include "app/run/watched_engine.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/run/heartbeat_writer.hpp"
#include "app/run/member_report.hpp"
#include "app/run/member_stops.hpp"
#include "app/run/outcome_channel.hpp"
#include "app/run/reused_threads.hpp"
#include "app/runstore/signals.hpp"
#include "app/scratch/scratch_process.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json_writer.hpp"
#include "base/fs/wakeup_event.hpp"
#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"
#include "base/variant/overloaded.hpp"
#include "bus/bounds/bounds.hpp"

namespace tessaloom {
namespace {

using Clock = std::chrono::steady_clock;

// The engine thread's one message: the work returned (its product kept in the body), or it threw
// and this is the failure's text.
struct WorkEnded {
  std::optional<std::string> failure;
};
using WorkChannel = Channel<WorkEnded>;

WorkEnded run_body_work(WatchedBody& body, const std::shared_ptr<WatchSignals>& signals) {
  try {
    body.work(signals);
    return {};
  } catch (...) {
    return WorkEnded{engine_failure_text(std::current_exception())};
  }
}

// Whether the member was asked to stop: a condemnation raised its flag, or the run's or its own
// stop file exists.
bool stop_was_requested(const WatchSignals& signals) {
  return signals.stop->load() || member_stop_requested(signals.scratch_marker);
}

// The engine thread (the options' own, or a reused one), joined once it answered and let go
// otherwise, whatever way the watch ends.
class EngineThread {
 public:
  explicit EngineThread(std::thread thread) : thread_(std::move(thread)) {}
  explicit EngineThread(ReusedJob job) : job_(std::move(job)) {}
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;
  ~EngineThread() {
    if (answered_) job_.wait();
    if (!thread_.joinable()) return;
    if (answered_) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  void answered() { answered_ = true; }

 private:
  std::thread thread_;
  ReusedJob job_;
  bool answered_ = false;
};

// The liveness rules as the watch applies them whenever a wait brought no answer, and the next
// instant at which it has something to do.
class LivenessWatch {
 public:
  LivenessWatch(const WatchSignals& signals, const WatchdogTimeouts& timeouts,
                const std::filesystem::path& member_dir, const WatchOptions& options)
      : signals_(signals),
        timeouts_(timeouts),
        cadence_(member_heartbeat_cadence(timeouts.heartbeat)),
        slice_(options.watch_slice),
        last_heartbeat_event_(Clock::now()),
        activity_(new_activity_rule_state(signals.started, timeouts.stall)),
        sample_cpu_([&options, &member_dir] { return options.measure_cpu(member_dir); }),
        member_dir_(member_dir),
        heartbeat_wanted_(options.heartbeat_thread) {}

  // The rule that condemns the member now, if any; a member still alive says so on its cadence.
  // The heartbeat rule is checked before the heartbeat event, the activity rule after it.
  std::optional<LivenessRule> check(const EventEmitter& emitter) {
    // The heartbeat thread starts with the first slice the work outlives: a member that answers
    // inside it never pays for starting and joining a thread, which in waves of short members
    // was most of the launch's cost. The rule still counts from the member's start.
    // A thread started just now has had no chance to beat yet: the rule looks from the next slice.
    bool just_started = false;
    if (heartbeat_wanted_ && !heartbeat_) {
      heartbeat_ = spawn_heartbeat_writer(member_dir_, signals_.started);
      just_started = heartbeat_->running();
    }
    const auto now = Clock::now();
    const std::uint64_t beat = heartbeat_ ? heartbeat_->last_beat() : 0;
    if (!just_started &&
        heartbeat_rule_condemns(beat, signals_.started, now, timeouts_.heartbeat)) {
      return LivenessRule::Heartbeat;
    }
    if (now - last_heartbeat_event_ >= cadence_) {
      emit_event(emitter, EventKind::MemberHeartbeat, base::Json::object());
      last_heartbeat_event_ = now;
    }
    // A member waiting at a hold reads as active at this very instant, so the rule has nothing
    // to do for as long as a sign of life taken now stays fresh.
    const std::uint64_t activity = signals_.activity_ms_at(Clock::now());
    if (check_activity_rule(activity_, activity, Clock::now(), sample_cpu_)) {
      return LivenessRule::Activity;
    }
    next_ = std::min({base::steady_after(last_heartbeat_event_, cadence_),
                      activity_rule_next_check(activity_, activity),
                      just_started
                          ? base::steady_after(now, slice_)
                          : heartbeat_rule_deadline(beat, signals_.started, timeouts_.heartbeat)});
    return std::nullopt;
  }

  // When to look again after a check that condemned nothing: the heartbeat event's cadence, the
  // heartbeat rule's deadline should no beat come, the activity rule's next step; a beat or a
  // sign of life meanwhile only makes the look early.
  Clock::time_point next_check() const { return next_; }

 private:
  const WatchSignals& signals_;
  WatchdogTimeouts timeouts_;
  std::chrono::nanoseconds cadence_;
  std::chrono::nanoseconds slice_;
  Clock::time_point last_heartbeat_event_;
  Clock::time_point next_{};
  ActivityRuleState activity_;
  CpuSampler sample_cpu_;
  std::filesystem::path member_dir_;
  bool heartbeat_wanted_;
  std::unique_ptr<HeartbeatWriter> heartbeat_;
};

// Ends a member a liveness rule condemned: stops its work, signals its processes until the
// engine answers or the wait runs out, and publishes the death. True in `answered` when the
// engine answered inside the wait.
EngineOutcome condemn_member(WorkChannel::Receiver& replies, WatchedBody& body,
                             WatchSignals& signals, const EventEmitter& emitter, LivenessRule rule,
                             const WatchOptions& options, bool& answered) {
  body.condemning(rule);
  signals.stop->store(true);
  if (const auto bell = body.stop_bell()) bell->signal();
  const auto deadline = Clock::now() + options.condemn_wait;
  std::uint64_t signalled = options.signal_processes(signals.scratch_marker);
  answered = false;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::optional<WorkEnded> reply;
    const auto wait = replies.recv_until(std::min(now + options.condemn_step, deadline), reply);
    if (wait == WorkChannel::Receiver::Wait::Value) {
      // A work that threw gave no answer to publish: it counts as an engine gone silent.
      if (reply->failure) break;
      body.answered_late();
      answered = true;
      // The work's own stop, raised by the same flag, may have ended the processes before the
      // watch looked for them: each ending counts the same processes, so the larger count holds.
      signalled = std::max(signalled, body.processes_ended_by_stop());
      break;
    }
    if (wait == WorkChannel::Receiver::Wait::Closed) break;
    signalled += options.signal_processes(signals.scratch_marker);
  }
  const std::string_view word = liveness_rule_word(rule);
  member_end::Death death;
  death.rule = rule;
  death.cause = FailureCause::Cancelled;
  death.detail =
      answered
          ? fmt::format(
                "the {} rule condemned this member; its engine tore down {} process(es) "
                "and stopped",
                word, signalled)
          : fmt::format(
                "the {} rule condemned this member; {} process(es) were signalled and "
                "its engine did not answer inside {}s, so the run gave up on it",
                word, signalled,
                std::chrono::duration_cast<std::chrono::seconds>(options.condemn_wait).count());
  return report_member_death(emitter, std::move(death));
}

// The death as member-died publishes it: detail trimmed and tail-bounded.
FailureDisposition disposition_of(const member_end::Death& death) {
  FailureDisposition disposition;
  disposition.rule = death.rule;
  disposition.cause = death.cause;
  const auto bounded = quillmere::bound_tail(base::trim_white_space(death.detail));
  disposition.detail = bounded.text;
  disposition.truncated = bounded.truncated;
  disposition.candidates = death.candidates;
  return disposition;
}

// Writes the report a death left, if any; the file that now holds it, which member-died names.
std::optional<std::filesystem::path> write_death_report(const EventEmitter& emitter,
                                                        member_end::Death& death,
                                                        const std::filesystem::path& member_dir) {
  if (death.report_json) {
    return write_report_text(emitter, death.report_json, member_dir, nullptr,
                             death.keep_when_lost, death.numbered);
  }
  if (!death.report) return std::nullopt;
  (*death.report)["died"] = failure_disposition_to_value(disposition_of(death));
  const std::string text = base::to_compact_json(*death.report);
  return write_report_text(
      emitter, [&text](const std::function<void(std::string_view)>& take) { take(text); },
      member_dir, nullptr, {}, death.numbered);
}

// The member's end as the body decided it, published. A provider failure of a member whose stop
// was requested is its cancellation, not its provider's fault.
EngineOutcome publish_member_end(MemberEnd end, const WatchSignals& signals,
                                 const EventEmitter& emitter,
                                 const std::filesystem::path& member_dir) {
  return std::visit(base::Overloaded{
                        [&](member_end::Report& report) {
                          if (report.report_json) {
                            return write_settled_report_text(emitter, report.report_json,
                                                             member_dir, report.keep_when_lost,
                                                             report.numbered);
                          }
                          return write_member_report(emitter, std::move(report.report),
                                                     report.completed, member_dir,
                                                     report.numbered);
                        },
                        [&](member_end::Death& death) {
                          if (death.rule == LivenessRule::ProviderFailure &&
                              death.cause != FailureCause::Cancelled &&
                              stop_was_requested(signals)) {
                            death.cause = FailureCause::Cancelled;
                            death.detail = std::string(kCancelledDuringTurnText);
                          }
                          const auto written = write_death_report(emitter, death, member_dir);
                          return report_member_death(emitter, std::move(death), written);
                        },
                        [&](member_end::Unstartable& unstartable) {
                          return end_unstartable(emitter, unstartable.text);
                        },
                    },
                    end);
}

// What the work's answer makes of the member: its body's end, or a provider failure when the work
// threw or the body could not decide.
MemberEnd end_of_answer(WatchedBody& body, const WorkEnded& ended) {
  if (ended.failure) return member_end::Death{.detail = *ended.failure};
  try {
    return body.finish();
  } catch (...) {
    return member_end::Death{.detail = engine_failure_text(std::current_exception())};
  }
}

WatchOptions with_defaults(const WatchOptions& options) {
  WatchOptions out = options;
  if (!out.measure_cpu) out.measure_cpu = measure_scratch_cpu;
  if (!out.signal_processes) out.signal_processes = signal_scratch_processes;
  return out;
}

EngineOutcome watch_engine(std::shared_ptr<WatchedBody> body, const EventEmitter& emitter,
                           const WatchdogTimeouts& timeouts,
                           const std::filesystem::path& member_dir, const WatchOptions& options) {
  auto signals = std::make_shared<WatchSignals>();
  signals->started = Clock::now();
  signals->scratch_marker = member_dir;
  // Listed while the watch lasts, so that this process's own stop raises the flag at once.
  const MemberStopListing listed(member_dir, signals->stop);

  auto [sender, replies] = WorkChannel::open();
  std::function<void()> thread_body = [body, signals, sender = std::move(sender)]() mutable {
    try {
      sender.send(run_body_work(*body, signals));
    } catch (...) {
      // Not even the message could be sent (out of memory): the watch sees the channel close.
    }
  };
  std::optional<EngineThread> engine;
  try {
    if (options.start_thread) {
      engine.emplace(options.start_thread(std::move(thread_body)));
    } else {
      engine.emplace(run_on_reused_thread(std::move(thread_body)));
    }
  } catch (...) {
    return end_unstartable(emitter, engine_thread_failure_text(std::current_exception()));
  }

  LivenessWatch liveness(*signals, timeouts, member_dir, options);
  auto look_at = base::steady_after(Clock::now(), options.watch_slice);
  for (;;) {
    std::optional<WorkEnded> reply;
    const auto wait = replies.recv_until(look_at, reply);
    if (wait == WorkChannel::Receiver::Wait::Timeout) {
      const std::optional<LivenessRule> condemned = liveness.check(emitter);
      if (!condemned) {
        look_at = liveness.next_check();
        continue;
      }
      bool answered = false;
      EngineOutcome outcome =
          condemn_member(replies, *body, *signals, emitter, *condemned, options, answered);
      if (answered) engine->answered();
      return outcome;
    }
    engine->answered();
    if (wait == WorkChannel::Receiver::Wait::Closed) {
      return publish_member_end(
          member_end::Death{
              .detail = fmt::format("the {} engine ended without answering", body->engine_name())},
          *signals, emitter, member_dir);
    }
    return publish_member_end(end_of_answer(*body, *reply), *signals, emitter, member_dir);
  }
}

}  // namespace

EngineOutcome report_member_death(const EventEmitter& emitter, member_end::Death death,
                                  const std::optional<std::filesystem::path>& report) {
  FailureDisposition disposition = disposition_of(death);
  base::Json payload = failure_disposition_to_value(disposition);
  if (report) payload["report_path"] = base::path_text(*report);
  emit_event(emitter, EventKind::MemberDied, std::move(payload));
  return engine_outcome::Died{std::move(disposition)};
}

EngineOutcome run_watched_engine(std::shared_ptr<WatchedBody> body, const EventEmitter& emitter,
                                 const WatchdogTimeouts& timeouts,
                                 const std::filesystem::path& member_dir,
                                 const WatchOptions& options) {
  try {
    return watch_engine(std::move(body), emitter, timeouts, member_dir, with_defaults(options));
  } catch (...) {
    // Only building an event or a text can throw here (out of memory); the member still ends.
    return end_unstartable(emitter, engine_failure_text(std::current_exception()));
  }
}

}  // namespace tessaloom
