#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/graph/graph_config.hpp"

namespace tessaloom {

// The members grouped into start waves: each wave's members depend only on earlier waves, and
// each wave is in ascending byte order of the names.
struct StartPlan {
  std::vector<std::vector<std::string>> waves;

  bool operator==(const StartPlan&) const = default;
};

// Plans the waves over `deps`, refusing an unknown dependency, a cycle, and a graph in which
// nothing holds the run open while some first turn is deferred. The error is the whole message.
std::expected<StartPlan, std::string> plan_start_waves(const GraphConfig& graph);

}  // namespace tessaloom
