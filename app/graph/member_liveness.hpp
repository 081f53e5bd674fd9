#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/graph/graph_config.hpp"

namespace tessaloom {

// Seconds from the run's start to the member's first scheduled turn: `start_after` when given,
// else `every` from schema version 4 on and 0 before; 0 without a schedule.
std::uint64_t first_delay(const Member& member, std::uint32_t version);

// Whether the member does not keep the run going by itself. From version 8 its `background`
// key, defaulting to whether it is scheduled; before, scheduled or depending only on background
// members (at least one). A name the graph lacks is not a background member.
bool is_background_member(const GraphConfig& graph, std::string_view name);

// Whether the member's first turn waits: its own first delay is positive or one of its
// dependencies, directly or further up, is deferred. `memo` keeps the answers of one planning.
bool is_deferred_member(const GraphConfig& graph, std::string_view name,
                        std::map<std::string, bool, std::less<>>& memo);

}  // namespace tessaloom
