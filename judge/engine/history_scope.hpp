#pragma once

// The history scope of a conversation and the history names its turns use.

#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// The name under which a provider names the sessions and history of its later turns: the
// conversation's session and, on a judge of a panel of two or more, that judge's label.
struct HistoryScope {
  std::string session;
  std::optional<std::string> judge;

  bool operator==(const HistoryScope&) const = default;
};

// The judge-side roles that get a history name of their own.
enum class HistoryRole { user, judge, assess };

// "{session}-{user|judge|assess}" and, when the scope has a judge label, "-{label}".
std::string role_history_name(const HistoryScope& scope, HistoryRole role);

// The worker side's history name: "{session}-skill".
std::string worker_history_name(std::string_view session);

}  // namespace vantorel
