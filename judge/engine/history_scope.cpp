// History names of a conversation's turns.
#include "judge/engine/history_scope.hpp"

namespace vantorel {

// Builds session and history names by appending suffixes to the conversation's session, so equal
// inputs give equal names. The launch-numbered names start from the plain history names.
std::string role_history_name(const HistoryScope& scope, HistoryRole role) {
  // Indexed by the enumerator's value, so the words must stay in the order of HistoryRole.
  static constexpr std::string_view kWords[] = {"user", "judge", "assess"};
  std::string name = scope.session + "-" + std::string(kWords[static_cast<int>(role)]);
  if (scope.judge) name += "-" + *scope.judge;
  return name;
}

std::string worker_history_name(std::string_view session) {
  return std::string(session) + "-skill";
}

std::string worker_session_name(std::string_view session, std::uint64_t launch) {
  std::string name = worker_history_name(session);
  // Launches 0 and 1 both keep the bare name: session "s" gives "s-skill", and "s-skill-2" for
  // launch 2.
  if (launch > 1) name += "-" + std::to_string(launch);
  return name;
}

std::string supervisor_session_name(std::string_view session, std::uint64_t launch) {
  std::string name = role_history_name(HistoryScope{std::string(session), std::nullopt},
                                       HistoryRole::user);
  if (launch > 1) name += "-" + std::to_string(launch);
  return name;
}

}  // namespace vantorel
