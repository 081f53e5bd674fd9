/*
 * Runs one member's turn on the engine its kind selects and turns the result into an
 * EngineOutcome. dispatch_member_engine takes the member's lock when there is one, publishes the
 * start, then runs the engine or reports it missing. The locks are made once from the launches and
 * shared through the launch context.
 */
#include "app/run/member_engine.hpp"

#include <fmt/format.h>

#include "bus/bounds/bounds.hpp"

namespace tessaloom {
namespace {

// A member whose engine this build lacks: it is recorded as unstartable (never silently settled)
// and its death is published like any other engine's would be.
EngineOutcome engine_missing(EngineKind kind, const EventEmitter& emitter) {
  const std::string text =
      kind == EngineKind::Judge
          ? "this build has no judge member engine yet, so a `vantorel` member cannot take a turn"
          : "this build has no harness member engine yet, so a `bridlewick` member cannot take a "
            "turn";
  FailureDisposition disposition;
  disposition.rule = LivenessRule::Unstartable;
  disposition.cause = FailureCause::Spawn;
  // Only the published event carries the bounded text; the returned outcome keeps the whole of it.
  const auto bounded = quillmere::bound_tail(text);
  disposition.detail = bounded.text;
  disposition.truncated = bounded.truncated;
  emit_event(emitter, EventKind::MemberDied, failure_disposition_to_value(disposition));
  return engine_outcome::Unstartable{text};
}

}  // namespace

MemberEngines built_member_engines() {
  return MemberEngines{};
}

// The map is filled here and only read by find, so launch threads can look up locks without a
// further lock. Holding each mutex by pointer keeps its address fixed.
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

EngineOutcome dispatch_member_engine(const LaunchContext& context, std::string_view member,
                                     const MemberLaunch& launch, const EventEmitter& emitter) {
  // Declared outside the `if` so that the lock lasts until the function returns. Turns of one
  // member thus run one after another, while other members are not held up.
  std::unique_lock<std::mutex> running;
  if (context.run_locks) {
    if (std::mutex* lock = context.run_locks->find(member)) running = std::unique_lock(*lock);
  }
  // Published before the engine is looked at, so a missing engine shows as a start followed by a
  // death.
  emit_event(emitter, EventKind::MemberStarted,
             member_started_to_value(describe_member_runner(launch.engine, launch.settings)));

  const auto& engine =
      launch.engine == EngineKind::Judge ? context.engines->judge : context.engines->harness;
  if (!engine) return engine_missing(launch.engine, emitter);
  // An exception that got past here would end the launch thread without any outcome for this
  // member.
  try {
    return engine->run(launch, emitter, context.timeouts, launch.member_dir);
  } catch (const std::exception& error) {
    // Engines report failures as outcomes; one that throws anyway has not run its member.
    return engine_outcome::Unstartable{fmt::format("the member's engine failed: {}", error.what())};
  } catch (...) {
    return engine_outcome::Unstartable{"the member's engine failed"};
  }
}

}  // namespace tessaloom
