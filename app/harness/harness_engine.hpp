#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "app/run/member_engine.hpp"
#include "app/run/watch_options.hpp"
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

// What the harness member engine is built with: how its turn is watched, and the driver entry.
// Every member left empty takes the production default; tests set them to script the driver,
// the process table and the clocks' steps.
struct HarnessEngineOptions : WatchOptions {
  DriverRun run_driver;  // empty: bridlewick::run_harnesses
};

// Runs a `bridlewick` member's one turn through the harness driver in this process: the
// pre-turn commands, then the turn as a body of the watched-engine skeleton (its engine thread
// watched by the liveness rules), the turn's events, and report.json on success. Every failure
// ends as the member's outcome. A scheduled member's firings are numbered, as are the launches of
// a member launched again after each firing it depends on, and each keeps its report under its
// number too.
class HarnessMemberEngine final : public MemberEngine {
 public:
  explicit HarnessMemberEngine(HarnessEngineOptions options = {});
  EngineOutcome run(const MemberLaunch& launch, const EventEmitter& emitter,
                    const WatchdogTimeouts& timeouts,
                    const std::filesystem::path& member_dir) override;

 private:
  HarnessEngineOptions options_;
  std::mutex numbered_mutex_;
  // Firings (or launches) so far, by member_dir.
  std::map<std::filesystem::path, std::uint64_t> numbered_;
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
