#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"

namespace tessaloom {

// The heartbeat and stall durations every member engine of a run enforces.
struct WatchdogTimeouts {
  std::chrono::nanoseconds heartbeat{std::chrono::seconds(60)};
  std::chrono::nanoseconds stall{std::chrono::seconds(1800)};

  bool operator==(const WatchdogTimeouts&) const = default;
};

using EnvView = std::map<std::string, std::string, std::less<>>;

// `value` with each "${NAME}" replaced by NAME's value in the snapshot (nothing when unset). A
// "$" without "{" and a "${" without a closing "}" stay as written; values are not scanned again.
std::string expand_env_references(std::string_view value, const EnvSnapshot& env);

// The environment the run's members see, as far as the run reads it: the snapshot without
// BRIDLEWICK_HARNESSES, with the graph's `env` (expanded) laid over it.
EnvView member_env_view(const std::map<std::string, std::string>& graph_env,
                        const EnvSnapshot& env);

// Exports the graph's `env` into the process environment after removing BRIDLEWICK_HARNESSES.
// Checks every pair first, so a refused pair changes nothing. Only for the run's own thread
// before it starts any other.
AppResult<void> export_graph_env(const std::map<std::string, std::string>& graph_env,
                                 const EnvSnapshot& env);

// A positive, finite decimal number of seconds from `name` in the view, or `default_seconds`
// when it is not set.
AppResult<std::chrono::nanoseconds> parse_positive_seconds(const EnvView& view,
                                                           std::string_view name,
                                                           std::uint64_t default_seconds);

AppResult<WatchdogTimeouts> read_watchdog_timeouts(const EnvView& view);

}  // namespace tessaloom
