// Harness turn records in the engine's shape.
#include "judge/bridge/harness_turn_records.hpp"

#include <variant>

namespace vantorel {

// Copies what the harness side recorded into the engine's types, holding no state and leaving its
// inputs unchanged. Run records map one to one, with the side chosen by the judge flag, and a
// recorded control becomes open, unavailable or absent.
TurnRecord turn_record_from_attribution(const TurnAttribution& attribution) {
  TurnRecord record;
  record.side = attribution.judge_side ? TurnSide::judge : TurnSide::worker;
  record.attribution = attribution;
  return record;
}

std::vector<TurnRecord> turn_records_from_runs(const std::vector<TurnAttribution>& runs) {
  std::vector<TurnRecord> records;
  records.reserve(runs.size());
  for (const TurnAttribution& run : runs) records.push_back(turn_record_from_attribution(run));
  return records;
}

std::optional<TurnControl> turn_control_from_recorded(const RecordedControl& recorded) {
  if (const auto* address = std::get_if<ControlAddress>(&recorded)) {
    return TurnControl{
        TurnControl::Open{TurnAddress{address->session, address->session_dir, address->cwd}}};
  }
  if (const auto* unavailable = std::get_if<ControlUnavailable>(&recorded)) {
    return TurnControl{TurnControl::Unavailable{unavailable->reason}};
  }
  // Only the empty alternative gets here, since both others returned above.
  return std::nullopt;
}

}  // namespace vantorel
