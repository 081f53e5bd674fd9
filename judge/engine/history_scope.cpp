// History names of judge-side turns.
#include "judge/engine/history_scope.hpp"

#include <array>
#include <string_view>

namespace vantorel {

std::string judge_history_name(const HistoryScope& scope, std::size_t role_index) {
  static constexpr std::array<std::string_view, 3> kRoleWords = {"user", "judge", "assess"};
  std::string name = scope.name;
  name += '-';
  name += kRoleWords[role_index < kRoleWords.size() ? role_index : 0];
  if (scope.second) {
    name += '-';
    name += *scope.second;
  }
  return name;
}

}  // namespace vantorel
