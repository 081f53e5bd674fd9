/*
 * Finds a status by exact word; the matching index is the enum value, so "timeout" at 2 gives
 * Timeout.
 */
#include "driver/domain/runner/turn_status.hpp"

namespace bridlewick {

std::optional<TurnStatus> parse_turn_status(std::string_view word) {
  for (std::size_t i = 0; i < kTurnStatusWords.size(); ++i) {
    if (kTurnStatusWords[i] == word) return static_cast<TurnStatus>(i);
  }
  return std::nullopt;
}

}  // namespace bridlewick
