// The llmlint provider kind: how its lint runs are started and what it keeps of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "judge/provider_base/provider_records.hpp"
#include "judge/provider_base/turn_attribution.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

// The state of an llmlint provider: its label and session (the `judge` and `session` labels of
// its runs), a record per completed run, and the last run until the engine takes it.
struct LlmlintState {
  std::optional<std::string> label;
  std::optional<std::string> session;
  std::vector<TurnAttribution> run_records;
  std::optional<JudgeTurnState> last_run;
};

// A judge whose verdict is one llmlint run over the worker's tree.
struct LlmlintProvider {
  std::string bin;  // as written, spaces included
  std::vector<std::string> args;
  std::optional<std::string> config;
  std::optional<std::string> diff_base;
  SpawnState spawn;
  LlmlintState state;
};

}  // namespace vantorel
