// How a turn ended and why it failed: the words of the status and failure-kind records.
#include "driver/domain/turn/turn_outcome.hpp"

namespace bridlewick {

std::optional<FailureKind> parse_failure_kind(std::string_view word) {
  for (std::size_t i = 0; i < kFailureKindWords.size(); ++i) {
    if (kFailureKindWords[i] == word) return static_cast<FailureKind>(i);
  }
  return std::nullopt;
}

}  // namespace bridlewick
