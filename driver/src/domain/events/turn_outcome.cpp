/*
 * Finds a failure kind by its exact word; the word's position becomes the enum value, so both
 * orders must agree.
 */
#include "driver/domain/events/turn_outcome.hpp"

namespace bridlewick {

std::optional<FailureKind> parse_failure_kind(std::string_view word) {
  for (std::size_t i = 0; i < kFailureKindWords.size(); ++i) {
    if (kFailureKindWords[i] == word) return static_cast<FailureKind>(i);
  }
  return std::nullopt;
}

}  // namespace bridlewick
