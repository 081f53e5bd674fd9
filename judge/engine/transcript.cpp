// Counting what a conversation's transcript holds.
#include "judge/engine/transcript.hpp"

#include <algorithm>

namespace vantorel {

std::uint64_t assistant_count(const std::vector<TranscriptMessage>& transcript) {
  return static_cast<std::uint64_t>(std::ranges::count_if(
      transcript, [](const TranscriptMessage& m) { return m.role == MessageRole::assistant; }));
}

}  // namespace vantorel
