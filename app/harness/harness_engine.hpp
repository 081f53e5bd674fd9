#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/run/member_engine.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/runner/run_context.hpp"
#include "driver/domain/runner/run_report.hpp"
#include "driver/domain/runner/run_request.hpp"

namespace base {
class SpawnHook;
}

namespace tessaloom {

// The driver's run entry as the harness member engine calls it: one call runs the member's turn.
using DriverRun = std::function<bridlewick::DriverResult<bridlewick::RunOutcome>(
    bridlewick::RunRequest, bridlewick::RunContext, base::SpawnHook*)>;

// What the harness member engine is built with. Every member left empty takes the production
// default; tests set them to script the driver, the process table and the clocks' steps.
struct HarnessEngineOptions {
  DriverRun run_driver;  // empty: bridlewick::run_harnesses
  // The CPU time of the member's marked processes (empty: read from /proc).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> measure_cpu;
  // Ends the member's marked processes and counts them (empty: SIGTERM, then SIGKILL).
  std::function<std::uint64_t(const std::filesystem::path&)> signal_processes;
  ThreadStarter start_thread;    // the engine thread (empty: std::thread)
  bool heartbeat_thread = true;  // false: no beats, as when the thread cannot start
  std::chrono::nanoseconds watch_slice = std::chrono::milliseconds(500);
  std::chrono::nanoseconds condemn_step = std::chrono::milliseconds(100);
  std::chrono::nanoseconds condemn_wait = std::chrono::seconds(5);
};

// Runs a `bridlewick` member's one turn through the harness driver in this process: the
// pre-turn commands, the turn on an engine thread of its own watched by the liveness rules, the
// turn's events, and report.json on success. Every failure ends as the member's outcome.
class HarnessMemberEngine final : public MemberEngine {
 public:
  explicit HarnessMemberEngine(HarnessEngineOptions options = {});
  EngineOutcome run(const MemberLaunch& launch, const EventEmitter& emitter,
                    const WatchdogTimeouts& timeouts,
                    const std::filesystem::path& member_dir) override;

 private:
  HarnessEngineOptions options_;
};

// The instruction a turn-started event shows: the prompt's first 4096 bytes, cut back to a
// character boundary, and whether that cut anything.
struct InstructionText {
  std::string text;
  bool truncated = false;
};
InstructionText instruction_of(std::string_view prompt);

// The request of a harness member's run: one prompt, its one configuration file, its worktree,
// events on, streaming unless `no_stream`, control off, everything else left to the file.
bridlewick::RunRequest harness_member_request(const HarnessLaunch& launch, std::string prompt);

}  // namespace tessaloom
