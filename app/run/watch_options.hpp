#pragma once

// How the watched-engine skeleton watches a member: its clocks' steps and the process-table and
// thread hooks that tests replace.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/run/member_engine.hpp"

namespace tessaloom {

// How the skeleton watches. Every member left empty takes the production default; tests set
// them to script the process table and shorten the clocks' steps.
struct WatchOptions {
  // The CPU time of the member's marked processes (empty: read from /proc).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> measure_cpu;
  // Ends the member's marked processes and counts them (empty: SIGTERM, then SIGKILL).
  std::function<std::uint64_t(const std::filesystem::path&)> signal_processes;
  ThreadStarter start_thread;    // the engine thread (empty: a reused thread)
  bool heartbeat_thread = true;  // false: no beats, as when the thread cannot start
  // The watch's first wait, before it starts the heartbeat thread (a member that answers inside it
  // never pays for one), and its wait right after.
  std::chrono::nanoseconds watch_slice = std::chrono::milliseconds(500);
  std::chrono::nanoseconds condemn_step = std::chrono::milliseconds(100);
  std::chrono::nanoseconds condemn_wait = std::chrono::seconds(5);
};

}  // namespace tessaloom
