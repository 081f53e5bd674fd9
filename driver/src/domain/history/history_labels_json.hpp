#pragma once

#include <string_view>

#include "base/json/compact_object.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/names/history_labels.hpp"

namespace bridlewick {

// Writes the labels as one JSON object under `key`, keys in their sorted order. Whether an
// empty map is written at all is the caller's record's rule.
void write_history_labels(base::CompactObject& object, std::string_view key, const HistoryLabels& labels);

}  // namespace bridlewick
