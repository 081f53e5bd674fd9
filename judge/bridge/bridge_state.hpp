#pragma once

// The `bridlewick` provider kind: its settings and what it keeps between role calls.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/bridge/control_slot.hpp"
#include "judge/engine/history_scope.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/provider_base/provider_records.hpp"
#include "judge/provider_base/turn_attribution.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

struct JudgeEnvironment;

// The default name of the harness driver executable.
inline constexpr std::string_view kBridlewickExecutable = "bridlewick";

// A `bridlewick` provider's state between calls. A provider serves one call at a time (a panel
// puts each judge's provider behind its own lock), so plain members do.
struct BridlewickState {
  std::optional<std::string> label;
  std::optional<HistoryScope> scope;
  JudgeTurnState turn_state;
  std::vector<TurnAttribution> run_records;
  TurnControlSlot agent{"agent", {}, {}, false};
  TurnControlSlot judge{"judge", {}, {}, false};
  // Where warning lines go (standard error when empty) and what posture lookups read (the live
  // process when absent).
  WarningLine warn;
  std::shared_ptr<const JudgeEnvironment> environment;
};

// Roles served by `bridlewick run` turns. `executable` stays absent until one is chosen: by
// `bin`, by the first mock-harness entry, or when the host installs its spawn hook.
struct BridlewickProvider {
  std::optional<std::string> executable;
  std::vector<std::string> mock_harness;  // one `--mock-harness` each, in configuration order
  std::optional<std::string> judge_config;
  std::optional<std::string> instructions;
  bool stream = false;
  bool control = false;
  std::optional<bool> events;  // absent: decided per turn from the judge's posture
  SpawnState spawn;
  BridlewickState state;
};

// Writes one warning line through `warn`, or to standard error (with its line feed, in one
// write) when no sink is set.
void emit_warning(const WarningLine& warn, const std::string& line);

}  // namespace vantorel
