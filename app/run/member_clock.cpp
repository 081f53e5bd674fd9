// A scheduled member's clock thread: it ticks, watches the member's signal files, runs the
// member's engine when it fires and launches the dependents a settled run made eligible. A clock
// that fails still gives up its hold on the run and delivers an outcome for its member.
#include "app/run/member_clock.hpp"

#include "app/graph/member_liveness.hpp"
#include "app/graph/start_plan.hpp"
#include "app/runstore/signals.hpp"
#include "app/run/wave_launch.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

using Clock = std::chrono::steady_clock;

bool all_in(const std::vector<std::string>& names, const std::set<std::string>& set) {
  for (const auto& name : names) {
    if (!set.contains(name)) return false;
  }
  return true;
}

// After a settled run of the clock's member: launches, wave by wave, the member's dependents
// whose every dependency has settled. Their outcomes go to the coordinator; the run's shared set
// of settled members is not updated with them.
void launch_eligible_dependents(const MemberClock& clock, const std::set<std::string>& dependents) {
  clock.settled->add(clock.member);
  auto plan = plan_start_waves(*clock.graph);
  if (!plan) return;  // the graph planned once already; a failure here launches nothing
  std::set<std::string> eligible = clock.settled->snapshot();
  for (const auto& name : dependents) eligible.erase(name);

  for (const auto& wave : plan->waves) {
    if (clock.latch->count() == 0) return;
    std::vector<std::string> kept;
    for (const auto& name : wave) {
      if (!dependents.contains(name)) continue;
      const auto found = clock.graph->members.find(name);
      if (found == clock.graph->members.end()) continue;
      if (all_in(member_deps(found->second), eligible)) kept.push_back(name);
    }
    if (kept.empty()) continue;
    auto results = spawn_member_launches(kept, clock.launch, clock.emitter, nullptr);
    for (auto& result : results) {
      if (is_settled(result.outcome)) eligible.insert(result.member);
      clock.outcomes.send(std::move(result));
    }
  }
}

// The outcome of a clock thread that threw: unstartable with the engine's failure text,
// published on the member's emitter (the run's when the member has no launch).
EngineOutcome clock_failure_outcome(const MemberClock& clock, const std::exception_ptr& failure) {
  try {
    const std::string text = engine_failure_text(failure);
    const auto found = clock.launch.launches->find(clock.member);
    if (found == clock.launch.launches->end()) return end_unstartable(clock.emitter, text);
    return end_unstartable(member_emitter(clock.emitter, clock.member, found->second), text);
  } catch (...) {
    // Out of memory even for the text: the bare outcome still leaves on the channel.
    return engine_outcome::Unstartable{};
  }
}

}  // namespace

std::set<std::string> member_dependents(const GraphConfig& graph, std::string_view member) {
  std::set<std::string> dependents;
  while (true) {
    std::vector<std::string> collected;
    for (const auto& [name, node] : graph.members) {
      if (name == member || dependents.contains(name)) continue;
      for (const auto& dep : member_deps(node)) {
        if (dep == member || dependents.contains(dep)) {
          collected.push_back(name);
          break;
        }
      }
    }
    if (collected.empty()) return dependents;
    dependents.insert(collected.begin(), collected.end());
  }
}

void member_thread(MemberClock clock) {
  std::optional<EngineOutcome> last_outcome;
  try {
    const auto found = clock.launch.launches->find(clock.member);
    const auto member_found = clock.graph->members.find(clock.member);
    if (found != clock.launch.launches->end() && member_found != clock.graph->members.end()) {
      const MemberLaunch& launch = found->second;
      const bool judge = std::holds_alternative<VantorelMember>(member_found->second);
      const EventEmitter emitter = member_emitter(clock.emitter, clock.member, launch);
      const std::set<std::string> dependents = member_dependents(*clock.graph, clock.member);
      const auto signals = signals_dir(clock.run_dir);

      auto start = Clock::now();
      std::chrono::nanoseconds period = clock.first_delay;
      while (true) {
        // The tick's sleep ends early the moment the run goes quiet.
        if (clock.latch->wait_for_quiescence(clock.tick)) break;
        if (stop_requested(signals, clock.member)) break;
        if (clock.latch->count() == 0) break;
        if (clock.schedule.resettable &&
            take_schedule_signal(signals, clock.member, ScheduleSignal::Reset)) {
          start = Clock::now();
          emit_event(emitter, EventKind::CronReset, base::Json::object());
          continue;
        }
        const bool triggered = take_schedule_signal(signals, clock.member, ScheduleSignal::Trigger);
        if (!triggered && Clock::now() - start < period) continue;

        emit_event(emitter, EventKind::CronFired, base::Json::object());
        EngineOutcome outcome = dispatch_member_engine(clock.launch, clock.member, launch, emitter);
        if (is_settled(outcome)) launch_eligible_dependents(clock, dependents);
        last_outcome = std::move(outcome);
        if (judge) break;  // a judge member paces its later turns inside its conversation
        start = Clock::now();
        period = std::chrono::seconds(clock.schedule.every);
      }
    }
  } catch (...) {
    // The clock ends here and its member with it: the failure is published as the member's
    // end (member-died, unstartable) and becomes its last outcome; its hold on the run is still
    // given up below.
    last_outcome = clock_failure_outcome(clock, std::current_exception());
  }
  if (!is_background_member(*clock.graph, clock.member)) clock.latch->release();
  if (last_outcome) clock.outcomes.send(OutcomeMessage{clock.member, std::move(*last_outcome)});
}

std::thread spawn_member_thread(MemberClock clock) {
  auto owned = std::make_shared<MemberClock>(std::move(clock));
  const LaunchContext launch = owned->launch;
  return start_run_thread(launch, [owned] { member_thread(std::move(*owned)); });
}

}  // namespace tessaloom
