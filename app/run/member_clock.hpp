#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "app/event/emitter.hpp"
#include "app/graph/graph_config.hpp"
#include "app/run/engine_outcome.hpp"
#include "app/run/member_engine.hpp"
#include "app/run/outcome_channel.hpp"
#include "app/run/quiescence_latch.hpp"

namespace tessaloom {

// Everything one scheduled member's clock thread owns.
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
  // The length of one tick; only tests shorten it.
  std::chrono::nanoseconds tick{std::chrono::milliseconds(100)};
};

// Starts the member's clock thread and gives its handle, which the coordinator joins.
std::thread spawn_member_thread(MemberClock clock);

// The clock thread's body: ticks, watches the member's signal files, fires the member's engine
// and launches the dependents that a settled run made eligible; its last outcome leaves on the
// coordinator's channel when it ends.
void member_thread(MemberClock clock);

// The members that depend on `member`, directly or through other members.
std::set<std::string> member_dependents(const GraphConfig& graph, std::string_view member);

}  // namespace tessaloom
