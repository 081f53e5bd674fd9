// How a turn ended and why it failed: the words of the status and failure-kind records.
#include "driver/domain/turn/turn_outcome.hpp"

namespace bridlewick {

std::optional<TurnStatus> parse_turn_status(std::string_view word) {
  for (std::size_t i = 0; i < kTurnStatusWords.size(); ++i) {
    if (kTurnStatusWords[i] == word) return static_cast<TurnStatus>(i);
  }
  return std::nullopt;
}


std::optional<FailureKind> parse_failure_kind(std::string_view word) {
  for (std::size_t i = 0; i < kFailureKindWords.size(); ++i) {
    if (kFailureKindWords[i] == word) return static_cast<FailureKind>(i);
  }
  return std::nullopt;
}

}  // namespace bridlewick
