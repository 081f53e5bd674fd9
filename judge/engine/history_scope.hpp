#pragma once

// The history scope of a conversation and the history names of its judge-side turns.

#include <cstddef>
#include <optional>
#include <string>

namespace vantorel {

// The conversation's history scope: its name, and the judge's label when the scope was set on
// the judges of a panel of two or more.
struct HistoryScope {
  std::string name;
  std::optional<std::string> second;

  bool operator==(const HistoryScope&) const = default;
};

// "{name}-{user|judge|assess}" by the role index 0, 1 or 2, then "-{second}" when the scope has
// one.
std::string judge_history_name(const HistoryScope& scope, std::size_t role_index);

}  // namespace vantorel
