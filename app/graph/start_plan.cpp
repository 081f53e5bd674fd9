// The start plan: the graph's members in dependency waves, refusing cycles, unknown dependencies
// and graphs that nothing would keep running.
#include "app/graph/start_plan.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "app/graph/member_liveness.hpp"

namespace tessaloom {
namespace {

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::expected<StartPlan, std::string> plan_start_waves(const GraphConfig& graph) {
  // Maps each member to the dependencies not yet placed in a wave. With a, b on a, and c on both,
  // the loop below gives {a}, {b}, {c}.
  std::map<std::string, std::set<std::string>> unplaced;
  for (const auto& [name, member] : graph.members) {
    std::set<std::string> deps;
    for (const auto& dep : member_deps(member)) {
      // Checked before any wave is built: an unknown name would never be erased from the sets, so
      // its dependents would be reported as a cycle.
      if (!graph.members.contains(dep)) {
        return std::unexpected(fmt::format(
            "member {} depends on {}, which this graph has no member called", name, dep));
      }
      deps.insert(dep);
    }
    unplaced.emplace(name, std::move(deps));
  }

  StartPlan plan;
  while (!unplaced.empty()) {
    std::vector<std::string> wave;
    // The wave is gathered in full before anything is erased, so a member it frees waits for the
    // next one; the map's order keeps the names ascending.
    for (const auto& [name, deps] : unplaced) {
      if (deps.empty()) wave.push_back(name);
    }
    // Members remain but each still waits on another of them; one that depends on itself ends here
    // too.
    if (wave.empty()) {
      std::vector<std::string> stuck;
      for (const auto& entry : unplaced) stuck.push_back(entry.first);
      return std::unexpected(fmt::format(
          "the `deps` of {} form a cycle, so none of them can ever start", join_names(stuck)));
    }
    for (const auto& name : wave) unplaced.erase(name);
    for (auto& entry : unplaced) {
      for (const auto& name : wave) entry.second.erase(name);
    }
    // Moved last, since both erasing loops above read the names.
    plan.waves.push_back(std::move(wave));
  }

  std::map<std::string, bool, std::less<>> deferred;
  for (const auto& [name, member] : graph.members) {
    if (is_background_member(graph, name)) continue;
    // One foreground member that is scheduled or not deferred is enough to accept the plan.
    if (member_schedule(member) || !is_deferred_member(graph, name, deferred)) return plan;
  }

  std::vector<std::string> waiting;
  for (const auto& [name, member] : graph.members) {
    if (first_delay(member, graph.version) > 0) waiting.push_back(name);
  }
  // With no first turn delayed there is nothing to lose, so the plan stands, as it does for a
  // graph without members.
  if (waiting.empty()) return plan;
  // The version picks only the wording here; both branches refuse the graph.
  if (graph.version < 8) {
    return std::unexpected(fmt::format(
        "every member of this graph is scheduled or descends from one, so the run quiesces as "
        "soon as its clocks tick and a deferred first turn ({}) never comes due; give each of "
        "them `start_after: 0`, or a member outside the schedules for them to pace",
        join_names(waiting)));
  }
  return std::unexpected(fmt::format(
      "nothing holds this run open — no member is foreground and either scheduled or able to "
      "take a turn in the initial waves — so it settles as soon as those waves are done and a "
      "deferred first turn ({}) never comes due; declare `background: false` on one of them, "
      "give each of them `start_after: 0`, or add a foreground member for them to pace",
      join_names(waiting)));
}

}  // namespace tessaloom
