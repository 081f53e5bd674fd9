#pragma once

// The history scope of a conversation and the history names its turns use.

#include <cstdint>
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

// The driver session the worker's turns run under in launch `launch` of its member: the history
// name on the first, "{session}-skill-{launch}" on a later one. A relaunch is a new conversation,
// and the same name would continue the tool's session of the launch before. No name of another
// side or member ends in "-skill-<digits>", so no relaunch takes another's session.
std::string worker_session_name(std::string_view session, std::uint64_t launch);

// The driver session the supervisor's turns run under in launch `launch` of its member: the
// history name "{session}-user" on the first, "{session}-user-{launch}" on a later one, so a
// relaunch's supervisor starts its own conversation rather than continuing the launch before's.
std::string supervisor_session_name(std::string_view session, std::uint64_t launch);

}  // namespace vantorel
