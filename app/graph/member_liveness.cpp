// The two rules that decide how a member relates to the run as a whole: whether it holds the
// run open (background rule) and whether it can start in the initial waves (prompt rule).
#include "app/graph/member_liveness.hpp"

namespace tessaloom {
namespace {

using Memo = std::map<std::string, bool, std::less<>>;

bool background_before_v8(const GraphConfig& graph, std::string_view name, Memo& memo) {
  if (const auto known = memo.find(name); known != memo.end()) return known->second;
  const auto found = graph.members.find(std::string(name));
  if (found == graph.members.end()) return false;
  const Member& member = found->second;
  // Provisional answer while the member's dependencies are judged, so that a cycle (which the
  // planner refuses anyway) cannot recurse forever.
  memo.emplace(std::string(name), false);
  bool answer = member_schedule(member).has_value();
  if (!answer) {
    const auto& deps = member_deps(member);
    answer = !deps.empty();
    for (const auto& dep : deps) {
      if (!background_before_v8(graph, dep, memo)) {
        answer = false;
        break;
      }
    }
  }
  memo.insert_or_assign(std::string(name), answer);
  return answer;
}

}  // namespace

std::uint64_t first_delay(const Member& member, std::uint32_t version) {
  const auto& schedule = member_schedule(member);
  if (!schedule) return 0;
  if (schedule->start_after) return *schedule->start_after;
  return version >= 4 ? schedule->every : 0;
}

bool is_background_member(const GraphConfig& graph, std::string_view name) {
  const auto found = graph.members.find(std::string(name));
  if (found == graph.members.end()) return false;
  if (graph.version >= 8) {
    const Member& member = found->second;
    if (const auto background = member_background(member)) return *background;
    return member_schedule(member).has_value();
  }
  Memo memo;
  return background_before_v8(graph, name, memo);
}

bool is_deferred_member(const GraphConfig& graph, std::string_view name, Memo& memo) {
  if (const auto known = memo.find(name); known != memo.end()) return known->second;
  const auto found = graph.members.find(std::string(name));
  if (found == graph.members.end()) return false;
  const Member& member = found->second;
  memo.emplace(std::string(name), false);
  bool answer = first_delay(member, graph.version) > 0;
  if (!answer) {
    for (const auto& dep : member_deps(member)) {
      if (is_deferred_member(graph, dep, memo)) {
        answer = true;
        break;
      }
    }
  }
  memo.insert_or_assign(std::string(name), answer);
  return answer;
}

}  // namespace tessaloom
