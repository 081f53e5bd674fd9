// The usage a turn record keeps.
#include "judge/provider_base/turn_attribution.hpp"

namespace vantorel {

std::optional<bridlewick::Usage> usage_if_any(const bridlewick::Usage& usage) {
  if (usage == bridlewick::Usage{}) return std::nullopt;
  return usage;
}

}  // namespace vantorel
