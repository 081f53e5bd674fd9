#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/domain/adapters/command/turn_command.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/runner/planned_job.hpp"
#include "driver/domain/runner/settings_checks.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/io/adapters/harness_binary.hpp"
#include "driver/io/adapters/harness_env.hpp"

namespace bridlewick {

struct CompiledSchema;
struct FileConfig;
class PreparedMockRun;
class TemporaryInputs;

// One turn to plan: an identity with its descriptor, its model and its prompt.
struct JobSpec {
  std::string identity;
  const HarnessDescriptor* descriptor = nullptr;
  std::optional<std::string> model;
  std::string prompt;
};

// What every job of a run shares when it is planned.
struct PlanSettings {
  const FileConfig* config = nullptr;
  std::filesystem::path working_dir;               // the run's resolved directory
  std::optional<std::filesystem::path> child_cwd;  // the request's own `cwd`, else none
  std::optional<OutputFormat> explicit_format;
  bool history = false;
  bool stream_or_events = false;
  PermissionMode mode = PermissionMode::Default;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> reasoning;
  std::vector<std::string> harness_args;
  std::optional<std::string> resume;
  bool fork = false;
  bool dry_run = false;
  std::optional<ControlMechanism> control;
  const std::optional<SessionBinding>* binding = nullptr;
  std::optional<std::string> system;
  const CompiledSchema* schema = nullptr;
  EnvPairs run_env;  // the request's pairs, already parsed
  BinaryMap overrides;
  BinaryMap configured;
  // Harness ids the run plays with its own executable as the stand-in.
  std::vector<std::string> mock_harness;
  // The run's mock or spy hooks, whose wiring arguments each job's command line ends with.
  const PreparedMockRun* mock_run = nullptr;
};

// The job list a run mode executes, with the turns and compositions of its runnable jobs and
// the prompt each controlled job sends through its control channel.
struct PlannedRun {
  std::vector<PlannedJob> planned;
  std::vector<std::string> identities;
  std::vector<TurnJob> jobs;
  std::vector<TurnSpec> specs;
  std::vector<std::optional<std::string>> control_prompts;
};

// Plans every job in order; refused at the first job that cannot be planned
// (TelemetryFormatConflict, ReasoningNeedsModel, TimeoutTooLarge, PromptFileRead, a variant
// environment error). A missing executable or credentials give a finished result instead.
DriverResult<PlannedRun> plan_jobs(const std::vector<JobSpec>& specs, const PlanSettings& settings,
                                   TemporaryInputs& temporary);

// The deadline of a job: 120 s for a mode that may wait on an approval and no timeout, none
// for a zero timeout (or none without the approval risk), else the timeout.
DriverResult<std::chrono::nanoseconds> turn_deadline(std::optional<std::uint64_t> timeout,
                                                     bool may_block_on_approval);

// Labels a result with the identity of its job: `harness_id` the identity, `variant` the
// text after the first ":" (none without one).
void set_result_identity(RunResult& result, const std::string& identity);

}  // namespace bridlewick
