// Hands a member's run to the engine of its kind, and turns every way a member can fail to run
// (no engine given for its kind, an engine or thread that throws, a thread the system refuses) into
// an unstartable outcome published as member-died, so that no member ends without an outcome.
#include "app/run/member_engine.hpp"

#include <fmt/format.h>

#include "app/run/reused_threads.hpp"
#include "app/run/watched_engine.hpp"
#include "app/runstore/signals.hpp"
#include "base/error/exception_text.hpp"
#include "bus/bounds/bounds.hpp"

namespace tessaloom {
namespace {

// A member whose kind the run was given no engine for (a caller that composes its own engines):
// it is recorded as unstartable (never silently settled) and its death is published like any
// other engine's would be.
EngineOutcome engine_missing(EngineKind kind, const EventEmitter& emitter) {
  const std::string text =
      kind == EngineKind::Judge
          ? "this run has no judge member engine, so a `vantorel` member cannot take a turn"
          : "this run has no harness member engine, so a `bridlewick` member cannot take a turn";
  return end_unstartable(emitter, text);
}

}  // namespace

EngineOutcome end_unstartable(const EventEmitter& emitter, const std::string& text) {
  try {
    FailureDisposition disposition;
    disposition.rule = LivenessRule::Unstartable;
    disposition.cause = FailureCause::Spawn;
    const auto bounded = quillmere::bound_tail(text);
    disposition.detail = bounded.text;
    disposition.truncated = bounded.truncated;
    emit_event(emitter, EventKind::MemberDied, failure_disposition_to_value(disposition));
  } catch (...) {
    // Only building the event can throw (out of memory): the outcome below still carries the
    // text into the run's record and graph-settled.
  }
  return engine_outcome::Unstartable{text};
}

std::string engine_thread_failure_text(const std::exception_ptr& failure) {
  return fmt::format("cannot start this member's engine thread: {}",
                     base::exception_text(failure, "", true));
}

std::string engine_failure_text(const std::exception_ptr& failure) {
  const std::string reason = base::exception_text(failure, "");
  if (reason.empty()) return "the member's engine failed";
  return fmt::format("the member's engine failed: {}", reason);
}

std::string scheduler_failure_text(const std::exception_ptr& failure) {
  const std::string reason = base::exception_text(failure, "");
  if (reason.empty()) return "the run's scheduler failed";
  return fmt::format("the run's scheduler failed: {}", reason);
}

std::thread start_run_thread(const LaunchContext& context, std::function<void()> body) {
  if (context.start_thread) return context.start_thread(std::move(body));
  return std::thread(std::move(body));
}

void start_detached_run_thread(const LaunchContext& context, std::function<void()> body) {
  if (context.start_thread) {
    context.start_thread(std::move(body)).detach();
    return;
  }
  (void)run_on_reused_thread(std::move(body));
}

MemberRunLocks::MemberRunLocks(const MemberLaunches& launches) {
  for (const auto& [name, launch] : launches) {
    (void)launch;
    locks_.emplace(name, std::make_unique<std::mutex>());
  }
}

std::mutex* MemberRunLocks::find(std::string_view member) const {
  const auto found = locks_.find(member);
  return found == locks_.end() ? nullptr : found->second.get();
}

EngineOutcome end_stopped_before_launch(const EventEmitter& emitter) {
  member_end::Death death;
  death.cause = FailureCause::Cancelled;
  death.detail = "the member was asked to stop before it started";
  return report_member_death(emitter, std::move(death));
}

EngineOutcome dispatch_member_engine(const LaunchContext& context, std::string_view member,
                                     const MemberLaunch& launch, const EventEmitter& emitter) {
  std::unique_lock<std::mutex> running;
  if (context.run_locks) {
    if (std::mutex* lock = context.run_locks->find(member)) running = std::unique_lock(*lock);
  }
  // The stop is looked at as the member is said to start, under the same hold as the event's
  // time: a wave looked before it started this thread, and a stop can come while the thread
  // starts, or while a run of the same member held it, or even between a look and the event.
  if (!emit_event_unless(
          emitter, EventKind::MemberStarted,
          member_started_to_value(describe_member_runner(launch.engine, launch.settings)),
          [&launch] { return member_stop_requested(launch.member_dir); })) {
    return end_stopped_before_launch(emitter);
  }

  const auto& engine =
      launch.engine == EngineKind::Judge ? context.engines->judge : context.engines->harness;
  if (!engine) return engine_missing(launch.engine, emitter);
  try {
    return engine->run(launch, emitter, context.timeouts, launch.member_dir);
  } catch (...) {
    // Engines report failures as outcomes; one that throws anyway has not run its member.
    return end_unstartable(emitter, engine_failure_text(std::current_exception()));
  }
}

}  // namespace tessaloom
