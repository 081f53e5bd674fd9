#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/domain/adapters/output/timed_chunk.hpp"
#include "driver/domain/turn/turn_outcome.hpp"

namespace bridlewick {

// What a child turn leaves for the turn-result builder. A plain turn sets only the statuses
// ok, nonzero, timeout, cancelled and spawn-error.
struct ChildTurnOutput {
  std::optional<unsigned __int128> duration_ms;
  std::string stdout_text;
  std::string stderr_text;
  std::string started_at;
  std::vector<TimedChunk> chunks;
  std::optional<std::string> error;
  std::optional<std::string> finished_at;
  std::optional<std::int32_t> exit_code;
  TurnStatus status = TurnStatus::Ok;
};

}  // namespace bridlewick
