// What a scheduled member's clock does around its waits: a firing (the engine's run, then the
// dependents a settled run made eligible), a failure turned into the member's end, and the
// clock's end, which gives up the member's hold on the run and delivers its last outcome. The
// waiting itself is the run scheduler's.
#include "app/run/member_clock.hpp"

#include "app/graph/member_liveness.hpp"
#include "app/graph/start_plan.hpp"
#include "app/run/wave_launch.hpp"

namespace tessaloom {
namespace {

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
    auto results =
        spawn_member_launches(kept, clock.launch, clock.emitter, nullptr, LaunchOrigin::Firing);
    for (auto& result : results) {
      if (is_settled(result.outcome)) eligible.insert(result.member);
      clock.outcomes.send(std::move(result));
    }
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

EngineOutcome run_member_firing(const MemberClock& clock, const MemberLaunch& launch,
                                const EventEmitter& member_emitter,
                                const std::set<std::string>& dependents) {
  EngineOutcome outcome =
      dispatch_member_engine(clock.launch, clock.member, launch, member_emitter);
  if (is_settled(outcome)) launch_eligible_dependents(clock, dependents);
  return outcome;
}

EngineOutcome end_clock_unstartable(const MemberClock& clock, const std::string& text) noexcept {
  try {
    const auto found = clock.launch.launches->find(clock.member);
    if (found == clock.launch.launches->end()) return end_unstartable(clock.emitter, text);
    return end_unstartable(member_emitter(clock.emitter, clock.member, found->second), text);
  } catch (...) {
    // Out of memory even for the member's emitter: the bare outcome still leaves on the channel.
    return engine_outcome::Unstartable{};
  }
}

void end_member_clock(MemberClock& clock, std::optional<EngineOutcome> last_outcome) {
  // Its clock gone, the member has ended for the rest of the run, as its last firing ended it.
  const std::optional<EngineOutcome>& ended = last_outcome ? last_outcome : clock.wave_outcome;
  if (ended && clock.launch.launches) {
    if (const auto found = clock.launch.launches->find(clock.member);
        found != clock.launch.launches->end()) {
      note_member_ended(found->second.member_dir, *ended);
    }
  }
  // Nothing of this member launches its dependents again.
  if (clock.launch.relaunch_ends) clock.launch.relaunch_ends->launcher_ended(clock.member);
  if (!is_background_member(*clock.graph, clock.member)) clock.latch->release();
  if (last_outcome) clock.outcomes.send(OutcomeMessage{clock.member, std::move(*last_outcome)});
  // The clock's share of the coordinator's channel goes with it, so that the coordinator's
  // receive loop ends once every clock has ended.
  clock.outcomes.reset();
}

}  // namespace tessaloom
