// Job planning: each (identity, model, prompt) of a run becomes a runnable turn with its
// executable, output format, arguments, deadline, command line and environment, or a
// finished result when it must not run (a dry run, a missing executable or credentials).
#include "driver/io/runner/job_planning.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/error/try.hpp"
#include "driver/domain/adapters/command/argv_builders.hpp"
#include "driver/domain/adapters/selection/identity_settings.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/runner/run_entry_helpers.hpp"
#include "driver/domain/runner/structured_output.hpp"
#include "driver/io/config/config_loader.hpp"
#include "driver/io/hooks/mock_run.hpp"
#include "driver/io/runner/run_inputs.hpp"
#include "driver/io/stand_in/mock_harness.hpp"
#include "driver/io/turn/live_process.hpp"

namespace bridlewick {
namespace {

namespace de = driver_errors;

constexpr std::uint64_t kApprovalWaitSeconds = 120;

RunResult settled_result(const JobSpec& spec, const std::string& executable,
                         std::vector<std::string> command, OutputFormat format,
                         const std::optional<std::string>& model) {
  RunResult r;
  r.harness = std::string(spec.descriptor->id);
  r.harness_id = spec.identity;
  r.bin = executable;
  r.command = std::move(command);
  r.output_format = format;
  r.prompt = spec.prompt;
  r.model = model;
  r.status = TurnStatus::Skipped;
  r.duration_ms = 0;
  return r;
}

bool is_mocked(const PlanSettings& settings, std::string_view identity) {
  return std::find(settings.mock_harness.begin(), settings.mock_harness.end(), identity) !=
         settings.mock_harness.end();
}

}  // namespace

DriverResult<std::chrono::nanoseconds> turn_deadline(std::optional<std::uint64_t> timeout,
                                                     bool may_block_on_approval) {
  std::uint64_t seconds = 0;
  if (may_block_on_approval) {
    seconds = timeout ? *timeout : kApprovalWaitSeconds;
  } else if (timeout) {
    seconds = *timeout;
  }
  if (seconds == 0) return std::chrono::nanoseconds::zero();
  const auto room = MonoClock::time_point::max() - MonoClock::now();
  if (seconds >=
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(room).count())) {
    return std::unexpected(de::TimeoutTooLarge{seconds});
  }
  return std::chrono::seconds(seconds);
}

void set_result_identity(RunResult& result, const std::string& identity) {
  result.harness_id = identity;
  const auto colon = identity.find(':');
  result.variant =
      colon == std::string::npos ? std::nullopt : std::optional(identity.substr(colon + 1));
}

DriverResult<PlannedRun> plan_jobs(const std::vector<JobSpec>& specs, const PlanSettings& settings,
                                   TemporaryInputs& temporary) {
  const FileConfig& config = *settings.config;
  const std::optional<SessionBinding>& binding = *settings.binding;
  const std::optional<std::string> bound_identity =
      binding ? std::optional(binding->identity) : std::nullopt;
  const EnvSource env = live_config_search().env;
  PlannedRun run;
  for (std::size_t index = 0; index < specs.size(); ++index) {
    const JobSpec& spec = specs[index];
    const HarnessDescriptor& descriptor = *spec.descriptor;
    run.identities.push_back(spec.identity);
    const bool controlled = settings.control.has_value();
    // A controlled job takes its harness's own mechanism.
    const ControlMechanism* mechanism =
        controlled && descriptor.control ? &*descriptor.control : nullptr;

    const BinaryResolution binary =
        find_on_path(descriptor, spec.identity, settings.overrides, settings.configured, env);

    OutputFormat format;
    bool native = false;
    if (mechanism != nullptr && *mechanism == ControlMechanism::ClaudeControlRequest) {
      format = OutputFormat::StreamJson;
    } else {
      format = choose_output_format(settings.explicit_format, settings.history,
                                    settings.history || settings.stream_or_events, descriptor,
                                    bound_identity, spec.identity);
      if (settings.schema && descriptor.native_schema) {
        native = true;
        format = OutputFormat::Json;
      }
    }
    if (settings.history && descriptor.timing_telemetry && descriptor.timing_format != format) {
      return std::unexpected(de::TelemetryFormatConflict{
          std::string(descriptor.id), std::string(output_format_name(descriptor.timing_format)),
          std::string(output_format_name(format))});
    }

    std::optional<std::string> model = spec.model;
    std::vector<std::string> extra;
    const std::optional<std::string> reasoning =
        settings.reasoning ? settings.reasoning : lookup_identity_reasoning(config, spec.identity);
    if (reasoning) {
      if (!descriptor.reasoning) {
        std::fputs("validate_reasoning refused a reasoning value for a harness without delivery\n",
                   stderr);
        std::abort();
      }
      if (descriptor.reasoning->kind == ReasoningDelivery::Kind::ModelSuffix) {
        if (!model) return std::unexpected(de::ReasoningNeedsModel{std::string(descriptor.id)});
        model = *model + "-" + *reasoning;
      } else {
        extra = build_reasoning_args(descriptor.reasoning, *reasoning);
      }
    }
    for (std::string& arg : lookup_identity_args(config, spec.identity))
      extra.push_back(std::move(arg));
    extra.insert(extra.end(), settings.harness_args.begin(), settings.harness_args.end());
    if (settings.mock_run != nullptr) {
      for (std::string& arg : settings.mock_run->wiring_args(descriptor.id))
        extra.push_back(std::move(arg));
    }

    std::optional<std::string> resume = settings.resume;
    if (binding && binding->identity == spec.identity && binding->token) resume = binding->token;

    TurnSpec turn_spec;
    turn_spec.binary = binary.binary;
    turn_spec.prompt = spec.prompt;
    turn_spec.extra_args = std::move(extra);
    turn_spec.model = model;
    turn_spec.system = settings.system;
    turn_spec.resume = resume;
    turn_spec.fork = resume && settings.fork;
    turn_spec.descriptor = &descriptor;
    turn_spec.native_schema = native;
    turn_spec.plugins = lookup_identity_plugins(config, spec.identity);
    turn_spec.output_format = format;
    turn_spec.mode = settings.mode;
    turn_spec.input_mode = controlled ? InputMode::Protocol : InputMode::Argument;

    if (settings.dry_run) {
      std::vector<std::string> words;
      const bool server_turn =
          mechanism != nullptr && (*mechanism == ControlMechanism::OpencodeHttp ||
                                   *mechanism == ControlMechanism::CrushHttp);
      if (server_turn && descriptor.server) {
        words = server_launch_words(binary.binary, *descriptor.server);
      } else {
        words = turn_command_words(&turn_spec);
      }
      run.planned.emplace_back(build_planned_result(std::string(descriptor.id), binary.binary,
                                                    std::move(words), binary.found, format,
                                                    spec.prompt, model));
      run.control_prompts.emplace_back();
      continue;
    }
    if (!binary.found) {
      RunResult skipped =
          settled_result(spec, binary.binary, turn_command_words(&turn_spec), format, model);
      skipped.available = false;
      skipped.error = fmt::format("`{}` not found on PATH; harness skipped. Install it: {}",
                                  binary.binary, descriptor.install_hint);
      run.planned.emplace_back(std::move(skipped));
      run.control_prompts.emplace_back();
      continue;
    }
    if (auto missing = find_missing_env_from_path(config, spec.identity, env)) {
      RunResult skipped =
          settled_result(spec, binary.binary, turn_command_words(&turn_spec), format, model);
      skipped.failure_kind = FailureKind::Auth;
      skipped.failure_kind_source = "config:env_from";
      skipped.error = fmt::format(
          "`{}` (from `{}`) points at `{}`, which does not exist, so this identity has no "
          "credentials; harness not run. Create and authenticate that directory, or drop this "
          "candidate from the selection.",
          missing->name, missing->source, missing->path);
      run.planned.emplace_back(std::move(skipped));
      run.control_prompts.emplace_back();
      continue;
    }

    const ModeSupport* mode_support = find_mode_support(descriptor, settings.mode);
    const auto deadline = BASE_TRY(turn_deadline(
        settings.timeout, mode_support != nullptr && mode_support->may_block_on_approval));
    BASE_TRY_VOID(route_large_prompts(turn_spec, descriptor, settings.system, index, temporary));
    const std::optional<std::string_view> schema_text =
        settings.schema ? std::optional<std::string_view>(settings.schema->text) : std::nullopt;
    HarnessCommand command = compose_harness_command(turn_spec, schema_text);

    TurnJob job;
    job.argv = std::move(command.argv);
    job.env = harness_mode_env(descriptor, settings.mode);
    const auto variant_env =
        BASE_TRY(resolve_variant_env(config, spec.identity, settings.working_dir, env));
    job.env.insert(job.env.end(), variant_env.begin(), variant_env.end());
    job.env.insert(job.env.end(), settings.run_env.begin(), settings.run_env.end());
    if (is_mocked(settings, descriptor.id)) {
      job.env.emplace_back(std::string(kMockFormatEnv), std::string(output_format_name(format)));
    }
    if (const VariantConfig* variant = find_identity_settings(config, spec.identity)) {
      job.env_remove = variant->unset_env;
    }
    job.cwd = settings.child_cwd;
    job.stdin_bytes = std::move(command.stdin_payload);
    job.timeout = deadline;

    RunnableJob runnable;
    runnable.executable = binary.binary;
    runnable.prompt = spec.prompt;
    runnable.model = model;
    runnable.descriptor = &descriptor;
    runnable.turn_index = run.jobs.size();
    runnable.output_format = format;
    run.control_prompts.push_back(controlled ? std::optional(command.prompt) : std::nullopt);
    run.jobs.push_back(std::move(job));
    run.specs.push_back(std::move(turn_spec));
    run.planned.emplace_back(std::move(runnable));
  }
  return run;
}

}  // namespace bridlewick
