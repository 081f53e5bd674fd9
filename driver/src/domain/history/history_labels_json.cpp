/*
 * Builds the labels as a separate JSON object, closes it, and then places the finished text under
 * the caller's key.
 */
#include "driver/domain/history/history_labels_json.hpp"

#include <string>

namespace bridlewick {

void write_history_labels(base::CompactObject& object, std::string_view key,
                          const HistoryLabels& labels) {
  std::string inner;
  base::CompactObject map(inner);
  for (const auto& [k, v] : labels) map.text(k, v);
  map.close();
  object.raw(key, inner);
}

}  // namespace bridlewick
