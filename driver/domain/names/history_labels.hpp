#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {
class CompactObject;
}  // namespace base

namespace bridlewick {

// KEY=VALUE labels stored with a run's history, sorted by key in byte order.
using HistoryLabels = std::map<std::string, std::string>;

inline constexpr std::size_t kHistoryLabelKeyMax = 64;
inline constexpr std::size_t kHistoryLabelValueMax = 256;

// Splits "KEY=VALUE" at its first "=" (the value may hold more) and checks the pair.
std::expected<std::pair<std::string, std::string>, std::string> parse_history_label(
    std::string_view text);

// The key: 1-64 ASCII letters, digits, ".", "_", "-", beginning with a letter or digit. The
// value: 1-256 characters, none of them a control character. Nothing, or the first broken
// rule's text.
std::optional<std::string> check_history_label(std::string_view key, std::string_view value);

// Writes the labels as one JSON object under `key`, keys in their sorted order. Whether an
// empty map is written at all is the caller's record's rule.
void write_history_labels(base::CompactObject& object, std::string_view key, const HistoryLabels& labels);

}  // namespace bridlewick
