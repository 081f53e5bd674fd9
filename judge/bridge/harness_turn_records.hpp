// What the harness-backed kinds (a driver turn, a lint run) keep of their turns, in the shape the
// engine reads through the provider interface.
#pragma once

#include <optional>
#include <vector>

#include "judge/bridge/control_slot.hpp"
#include "judge/provider_base/provider_records.hpp"
#include "judge/provider_base/turn_attribution.hpp"

namespace vantorel {

// A read turn as the engine's record: a judge-side turn on the judge side, any other on the
// worker's. The judge label stays absent; a panel of two or more sets it.
TurnRecord turn_record_from_attribution(const TurnAttribution& attribution);

// Every run record of a harness-backed kind in the engine's shape, in run order.
std::vector<TurnRecord> turn_records_from_runs(const std::vector<TurnAttribution>& runs);

// A side's recorded control: none before a controlled turn recorded anything.
std::optional<TurnControl> turn_control_from_recorded(const RecordedControl& recorded);

}  // namespace vantorel
