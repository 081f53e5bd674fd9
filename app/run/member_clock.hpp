#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/event/emitter.hpp"
#include "app/graph/graph_config.hpp"
#include "app/run/engine_outcome.hpp"
#include "app/run/member_engine.hpp"
#include "app/run/outcome_channel.hpp"
#include "app/run/quiescence_latch.hpp"

namespace tessaloom {

// Everything one scheduled member's clock owns; the run's scheduler keeps it from the moment the
// coordinator hands it over until the clock ends.
struct MemberClock {
  EventEmitter emitter;  // the run's emitter (run labels)
  Schedule schedule;
  Channel<OutcomeMessage>::Sender outcomes;  // the coordinator's outcome channel
  std::string member;
  std::shared_ptr<const GraphConfig> graph;
  std::filesystem::path run_dir;
  std::chrono::nanoseconds first_delay{0};
  std::shared_ptr<QuiescenceLatch> latch;
  std::shared_ptr<SettledMembers> settled;
  LaunchContext launch;  // launches, engines, run locks, timeouts
  // How the member's run with its wave ended, for a clock that follows that run: the member's
  // end as its directory records it should the clock end before it fires.
  std::optional<EngineOutcome> wave_outcome;
};

// The members that depend on `member`, directly or through other members.
std::set<std::string> member_dependents(const GraphConfig& graph, std::string_view member);

// One firing after its cron-fired: runs the member's engine to its end on the calling thread
// and, when the run settled, launches wave by wave the dependents it made eligible (their
// outcomes go to the coordinator). Gives the member's outcome. Throws only what the engine's
// dispatch or the launches could not turn into an outcome.
EngineOutcome run_member_firing(const MemberClock& clock, const MemberLaunch& launch,
                                const EventEmitter& member_emitter,
                                const std::set<std::string>& dependents);

// Ends the member unstartable with `text`, published on its emitter (the run's when the member
// has no launch). Never throws.
EngineOutcome end_clock_unstartable(const MemberClock& clock, const std::string& text) noexcept;

// A clock's end: the member's hold on the run is given up (unless it is a background member),
// its last outcome, when it ran at all, leaves on the coordinator's channel, and its directory
// records that it has ended (with that outcome, else its wave's).
void end_member_clock(MemberClock& clock, std::optional<EngineOutcome> last_outcome);

}  // namespace tessaloom
