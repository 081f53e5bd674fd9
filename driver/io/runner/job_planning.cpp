// Job planning: each (identity, model, prompt) of a run becomes a runnable turn with its
// executable, output format, arguments, deadline, command line and environment, or a
// finished result when it must not run (a dry run, a missing executable or credentials).
#include "driver/io/runner/job_planning.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/error/try.hpp"
#include "base/fs/os_error.hpp"
#include "base/ids/uuid.hpp"
#include "driver/domain/adapters/command/argv_builders.hpp"
#include "driver/domain/adapters/selection/identity_settings.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/runner/run_entry_helpers.hpp"
#include "driver/domain/runner/run_failure_summary.hpp"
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

namespace {

// One job as its planning phases read it.
struct JobContext {
  const JobSpec& spec;
  const HarnessDescriptor& descriptor;
  const PlanSettings& settings;
  const FileConfig& config;
  const EnvSource& env;
  bool controlled = false;
  // A controlled job takes its harness's own mechanism.
  const ControlMechanism* mechanism = nullptr;
};

struct JobFormat {
  OutputFormat format = OutputFormat::Text;
  bool native = false;  // the harness checks the schema itself
};

// The job's output format: the control protocol's own, else the run's choice, turned to JSON
// where the harness checks a schema natively; refused where the history's timing needs another.
DriverResult<JobFormat> choose_job_format(const JobContext& job,
                                          const std::optional<std::string>& bound_identity) {
  const PlanSettings& settings = job.settings;
  const HarnessDescriptor& descriptor = job.descriptor;
  JobFormat chosen;
  if (job.mechanism != nullptr && *job.mechanism == ControlMechanism::ClaudeControlRequest) {
    chosen.format = OutputFormat::StreamJson;
  } else {
    chosen.format = choose_output_format(settings.explicit_format, settings.history,
                                         settings.history || settings.stream_or_events, descriptor,
                                         bound_identity, job.spec.identity);
    if (settings.schema && descriptor.native_schema) {
      chosen.native = true;
      chosen.format = OutputFormat::Json;
    }
  }
  if (settings.history && descriptor.timing_telemetry &&
      descriptor.timing_format != chosen.format) {
    return std::unexpected(de::TelemetryFormatConflict{
        std::string(descriptor.id), std::string(output_format_name(descriptor.timing_format)),
        std::string(output_format_name(chosen.format))});
  }
  return chosen;
}

// The turn as its command is built from: the model with its reasoning, the extra arguments in
// their order (reasoning, the identity's, the run's, the mock wiring) and the session resumed.
DriverResult<TurnSpec> build_turn_spec(const JobContext& job, const BinaryResolution& binary,
                                       const JobFormat& format) {
  const PlanSettings& settings = job.settings;
  const HarnessDescriptor& descriptor = job.descriptor;
  const std::optional<SessionBinding>& binding = *settings.binding;
  std::optional<std::string> model = job.spec.model;
  std::vector<std::string> extra;
  const std::optional<std::string> reasoning =
      settings.reasoning ? settings.reasoning
                         : lookup_identity_reasoning(job.config, job.spec.identity);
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
  for (std::string& arg : lookup_identity_args(job.config, job.spec.identity))
    extra.push_back(std::move(arg));
  extra.insert(extra.end(), settings.harness_args.begin(), settings.harness_args.end());
  if (settings.mock_run != nullptr) {
    for (std::string& arg : settings.mock_run->wiring_args(descriptor.id))
      extra.push_back(std::move(arg));
  }

  std::optional<std::string> resume = settings.resume;
  if (binding && binding->identity == job.spec.identity && binding->token) resume = binding->token;
  // A model or token is a value of an option on every harness's command line, and some parsers
  // take a dash-led value for an option of their own (qwen's "-m --yolo" turns on its yolo mode).
  for (const auto& [what, value] :
       {std::pair{"model", &model}, std::pair{"session token", &resume}}) {
    if (*value && (*value)->starts_with('-')) {
      return std::unexpected(de::OptionLikeValue{std::string(descriptor.id), what, **value});
    }
  }

  TurnSpec turn_spec;
  turn_spec.binary = binary.binary;
  turn_spec.prompt = job.spec.prompt;
  turn_spec.extra_args = std::move(extra);
  turn_spec.model = std::move(model);
  turn_spec.system = settings.system;
  turn_spec.resume = resume;
  turn_spec.fork = resume && settings.fork;
  // A tool that prints no session id is told the name of a named session's first turn, which
  // later turns resume; the name is ours alone, so no other session of the tool's answers to it.
  if (descriptor.caller_names_session && !resume && !job.controlled && binding &&
      binding->identity == job.spec.identity) {
    turn_spec.new_session = "bridlewick-" + base::uuid_v4();
  }
  turn_spec.descriptor = &descriptor;
  turn_spec.native_schema = format.native;
  turn_spec.plugins = lookup_identity_plugins(job.config, job.spec.identity);
  turn_spec.output_format = format.format;
  turn_spec.mode = settings.mode;
  turn_spec.input_mode = job.controlled ? InputMode::Protocol : InputMode::Argument;
  return turn_spec;
}

// Where the job's turn counts its usage from: a new session, the named session's stored totals
// (none in a record written before they were kept), or a session resumed by its token alone,
// whose totals are not known.
SessionStart job_session_start(const JobContext& job, const TurnSpec& turn_spec) {
  if (!turn_spec.resume) return SessionStart::fresh();
  const std::optional<SessionBinding>& binding = *job.settings.binding;
  if (binding && binding->identity == job.spec.identity && binding->token == turn_spec.resume &&
      binding->record) {
    return SessionStart::continuing(binding->record->usage_totals);
  }
  return SessionStart::continuing(std::nullopt);
}

// The finished result of a job that must not run: a dry run's plan, a missing executable or
// missing credentials; none for a job that runs.
std::optional<RunResult> result_without_running(const JobContext& job,
                                                const BinaryResolution& binary,
                                                const TurnSpec& turn_spec) {
  const HarnessDescriptor& descriptor = job.descriptor;
  if (job.settings.dry_run) {
    std::vector<std::string> words;
    const bool server_turn =
        job.mechanism != nullptr && (*job.mechanism == ControlMechanism::OpencodeHttp ||
                                     *job.mechanism == ControlMechanism::CrushHttp);
    if (server_turn && descriptor.server) {
      words = server_launch_words(binary.binary, *descriptor.server);
    } else {
      words = turn_command_words(&turn_spec);
    }
    return build_planned_result(std::string(descriptor.id), binary.binary, std::move(words),
                                binary.found, turn_spec.output_format, job.spec.prompt,
                                turn_spec.model);
  }
  if (!binary.found) {
    RunResult skipped = settled_result(job.spec, binary.binary, turn_command_words(&turn_spec),
                                       turn_spec.output_format, turn_spec.model);
    skipped.available = false;
    skipped.error = not_installed_error(binary_absence_text(binary), descriptor.install_hint);
    return skipped;
  }
  if (auto missing = find_missing_env_from_path(job.config, job.spec.identity, job.env)) {
    RunResult skipped = settled_result(job.spec, binary.binary, turn_command_words(&turn_spec),
                                       turn_spec.output_format, turn_spec.model);
    skipped.failure_kind = FailureKind::Auth;
    skipped.failure_kind_source = "config:env_from";
    skipped.error = fmt::format(
        "`{}` (from `{}`) points at `{}`, which does not exist, so this identity has no "
        "credentials; harness not run. Create and authenticate that directory, or drop this "
        "candidate from the selection.",
        missing->name, missing->source, missing->path);
    return skipped;
  }
  return std::nullopt;
}

// A runnable job's child: its deadline, its command line with the large prompts routed to
// files, and its environment; the prompt it sends through its control channel beside it.
struct ComposedJob {
  TurnJob job;
  std::string prompt;
};

DriverResult<ComposedJob> compose_turn_job(const JobContext& job, TurnSpec& turn_spec,
                                           std::size_t index, TemporaryInputs& temporary) {
  const PlanSettings& settings = job.settings;
  const HarnessDescriptor& descriptor = job.descriptor;
  const ModeSupport* mode_support = find_mode_support(descriptor, settings.mode);
  const auto deadline = BASE_TRY(turn_deadline(
      settings.timeout, mode_support != nullptr && mode_support->may_block_on_approval));
  BASE_TRY_VOID(route_large_prompts(turn_spec, descriptor, settings.system, index, temporary));
  std::optional<std::filesystem::path> usage_file;
  if (descriptor.usage_file_flag && turn_spec.input_mode != InputMode::Protocol) {
    if (auto file = temporary.harness_file("usage", index)) {
      usage_file = *file;
      turn_spec.usage_file = base::path_text(*file);
    } else {
      warn_to_stderr(fmt::format(
          "bridlewick: warning: harness `{}` gets no file to write its usage into ({}), so its "
          "usage is read from what it prints, if anything",
          descriptor.id, file.error().text));
    }
  }
  const std::optional<std::string_view> schema_text =
      settings.schema ? std::optional<std::string_view>(settings.schema->text) : std::nullopt;
  HarnessCommand command = compose_harness_command(turn_spec, schema_text);

  ComposedJob composed;
  TurnJob& turn = composed.job;
  turn.argv = std::move(command.argv);
  turn.env = harness_mode_env(descriptor, settings.mode);
  const auto variant_env =
      BASE_TRY(resolve_variant_env(job.config, job.spec.identity, settings.working_dir, job.env));
  turn.env.insert(turn.env.end(), variant_env.begin(), variant_env.end());
  turn.env.insert(turn.env.end(), settings.run_env.begin(), settings.run_env.end());
  if (is_mocked(settings, descriptor.id)) {
    turn.env.emplace_back(std::string(kMockFormatEnv),
                          std::string(output_format_name(turn_spec.output_format)));
    // A controlled turn keeps the stand-in's input open until the turn's end, so it must
    // answer over the control protocol instead of reading its input to the end first.
    if (job.mechanism != nullptr) {
      turn.env.emplace_back(std::string(kMockControlEnv),
                            std::string(control_mechanism_name(*job.mechanism)));
    }
  }
  if (const VariantConfig* variant = find_identity_settings(job.config, job.spec.identity)) {
    turn.env_remove = variant->unset_env;
  }
  turn.cwd = settings.child_cwd;
  turn.stdin_bytes = std::move(command.stdin_payload);
  turn.timeout = deadline;
  turn.usage_file = std::move(usage_file);
  composed.prompt = std::move(command.prompt);
  return composed;
}

}  // namespace

DriverResult<PlannedRun> plan_jobs(const std::vector<JobSpec>& specs, const PlanSettings& settings,
                                   TemporaryInputs& temporary) {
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
    const JobContext job{spec,
                         descriptor,
                         settings,
                         *settings.config,
                         env,
                         controlled,
                         controlled && descriptor.control ? &*descriptor.control : nullptr};
    const BinaryResolution binary =
        find_on_path(descriptor, spec.identity, settings.overrides, settings.configured, env);

    const JobFormat format = BASE_TRY(choose_job_format(job, bound_identity));
    TurnSpec turn_spec = BASE_TRY(build_turn_spec(job, binary, format));
    if (auto settled = result_without_running(job, binary, turn_spec)) {
      run.planned.emplace_back(std::move(*settled));
      run.control_prompts.emplace_back();
      continue;
    }
    ComposedJob composed = BASE_TRY(compose_turn_job(job, turn_spec, index, temporary));

    RunnableJob runnable;
    runnable.executable = binary.binary;
    runnable.prompt = spec.prompt;
    runnable.model = turn_spec.model;
    runnable.descriptor = &descriptor;
    runnable.turn_index = run.jobs.size();
    runnable.output_format = format.format;
    runnable.session = job_session_start(job, turn_spec);
    if (descriptor.caller_names_session && !controlled) {
      runnable.named_session = turn_spec.resume ? turn_spec.resume : turn_spec.new_session;
    }
    run.control_prompts.push_back(controlled ? std::optional(std::move(composed.prompt))
                                             : std::nullopt);
    run.jobs.push_back(std::move(composed.job));
    run.specs.push_back(std::move(turn_spec));
    run.planned.emplace_back(std::move(runnable));
  }
  return run;
}

}  // namespace bridlewick
