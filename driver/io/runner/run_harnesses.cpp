// The driver's run entry: one call folds the request over the configuration, selects the
// harnesses, checks the settings, plans the jobs, runs them in the mode the settings call for
// and answers with the report and its verdict.
#include "driver/io/runner/run_harnesses.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>

#include "base/error/try.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/text/join.hpp"
#include "driver/domain/adapters/selection/harness_selection.hpp"
#include "driver/domain/adapters/selection/identity_settings.hpp"
#include "driver/domain/config/config_validation.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/runner/run_entry_helpers.hpp"
#include "driver/domain/runner/run_failure_summary.hpp"
#include "driver/domain/runner/structured_output.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/io/config/config_loader.hpp"
#include "driver/io/control/control_socket.hpp"
#include "driver/io/history/history_writer.hpp"
#include "driver/io/history/run_history_open.hpp"
#include "driver/io/hooks/mock_run.hpp"
#include "driver/io/runner/candidate_turn.hpp"
#include "driver/io/runner/controlled_dispatch.hpp"
#include "driver/io/runner/job_fanout.hpp"
#include "driver/io/runner/job_planning.hpp"
#include "driver/io/runner/run_inputs.hpp"
#include "driver/io/runner/run_paths.hpp"
#include "driver/io/runner/run_settings_validation.hpp"
#include "driver/io/stand_in/mock_harness.hpp"
#include "driver/io/turn/cancel_signals.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;
namespace de = driver_errors;

constexpr std::uint32_t kDefaultRetries = 2;

fs::path run_working_dir(const RunRequest& request) {
  if (request.cwd) return *request.cwd;
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
}

// The answer schema a run names, the request's before the configuration's, and whether it is
// read: a configuration's schema named by a relative path is read against the run's folder, and
// not at all where that folder is not known.
struct NamedSchema {
  fs::path path;
  bool read = true;
};

std::optional<NamedSchema> named_schema(const RunRequest& request, const FileConfig& config,
                                        const fs::path& working_dir, bool read_relative) {
  if (request.schema_file) return NamedSchema{*request.schema_file};
  if (!config.schema_file) return std::nullopt;
  const fs::path named(*config.schema_file);
  return NamedSchema{working_dir / named, read_relative || named.is_absolute()};
}

DriverResult<std::optional<CompiledSchema>> load_schema(const std::optional<NamedSchema>& named) {
  if (!named || !named->read) return std::optional<CompiledSchema>();
  const fs::path& path = named->path;
  auto text = base::read_file(path);
  if (!text) {
    return std::unexpected(de::SchemaFileRead{base::path_text(path), text.error()});
  }
  auto compiled = compile_answer_schema(*text);
  if (!compiled) return std::unexpected(de::InvalidSchema{compiled.error()});
  return std::optional<CompiledSchema>(std::move(*compiled));
}

// The executables the configuration names: each harness table's `bin` under its id, then each
// declared variant's (its own or its harness table's) under its identity.
BinaryMap configured_executables(const FileConfig& config) {
  BinaryMap out;
  for (const auto& [id, table] : config.harness) {
    if (table.bin) out[id] = *table.bin;
  }
  for (const auto& [id, table] : config.harness) {
    for (const auto& [name, variant] : table.variant) {
      const std::string identity = id + ":" + name;
      if (auto bin = lookup_identity_bin(config, identity)) out[identity] = *bin;
    }
  }
  return out;
}

DriverResult<std::string> running_executable() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(de::MockHarnessExecutable{base::FsError::from_errno(errno)});
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

void warn_approval_waits(std::span<const Candidate> candidates, PermissionMode mode,
                         std::optional<std::uint64_t> timeout, bool permit_prompts) {
  if (permit_prompts) return;
  for (const Candidate& candidate : candidates) {
    const ModeSupport* support = find_mode_support(*candidate.descriptor, mode);
    if (support == nullptr || !support->may_block_on_approval) continue;
    std::string_view backstop;
    if (!timeout) {
      backstop = "applying a 120s approval-wait safety deadline (pass --timeout 0 to opt out)";
    } else if (*timeout == 0) {
      backstop = "--timeout 0 disables the deadline, so this approval wait is unbounded";
    } else {
      backstop = "relying on the requested --timeout as the deadline backstop";
    }
    warn_to_stderr(fmt::format(
        "bridlewick: warning: `--mode {}` may block on an interactive approval prompt for "
        "harness `{}` headlessly; {}. Put allow-rules in the tool's own settings (and pass "
        "--permit-prompts to silence this), or use --mode bypass / read-only.",
        permission_mode_name(mode), candidate.descriptor->id, backstop));
  }
}

std::vector<JobHistory> prepare_history_slots(const RunHistory* history,
                                              std::span<const std::string> identities) {
  std::vector<JobHistory> slots(identities.size());
  if (history == nullptr) return slots;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    slots[i].history_id = append_history_pointer(*history, identities[i]);
  }
  return slots;
}

// Everything the run reads from the request and the configuration before it plans a job: the
// inputs, the selection, the shape and its validation. Filled in place, since the shape and the
// plan point into it.
struct RunSettings {
  fs::path working_dir;
  LoadedConfig loaded;
  std::vector<std::string> prompts;
  std::vector<std::string> models;
  std::optional<CompiledSchema> schema;
  bool schema_named = false;  // a schema is named, read or (where it cannot be) not
  std::uint32_t schema_max_retries = kDefaultRetries;
  std::uint32_t overload_max_retries = kDefaultRetries;
  std::vector<std::string> identities;
  std::vector<Candidate> candidates;
  RunShape shape;
  ValidatedSettings validated;
  bool require_available = false;

  const FileConfig& config() const { return loaded.config; }
  const CompiledSchema* compiled() const { return schema ? &*schema : nullptr; }
};

// The selection: the request's harnesses when it names any, else the configuration's.
DriverResult<void> select_candidates(const RunRequest& request, RunSettings& settings) {
  const FileConfig& config = settings.config();
  const bool request_selects = request.all || !request.harnesses.empty();
  const bool all = request_selects ? request.all : config.all.value_or(false);
  const std::vector<std::string> harnesses =
      request_selects ? request.harnesses : config.harnesses.value_or(StringList{});
  const std::vector<std::string> exclude =
      !request.exclude.empty() ? request.exclude : config.exclude.value_or(StringList{});
  BASE_TRY_VOID(check_declared_variants(config, harnesses, exclude));
  auto selection = BASE_TRY(resolve_selection(all, harnesses, exclude));
  for (std::size_t i = 0; i < selection.identities.size(); ++i) {
    settings.candidates.push_back(Candidate{selection.identities[i], selection.descriptors[i]});
  }
  settings.identities = std::move(selection.identities);
  return {};
}

// A harness that takes the schema on its command line cannot be given one longer than the system
// lets one argument be (32 pages, its terminating zero included): the spawn would fail, after
// the turns before it, as a program that cannot be started.
DriverResult<void> check_schema_argument(const RunSettings& settings) {
  if (!settings.schema) return {};
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t limit = 32 * static_cast<std::size_t>(page > 0 ? page : 4096) - 1;
  const std::size_t bytes = settings.schema->text.size();
  if (bytes <= limit) return {};
  for (const Candidate& candidate : settings.candidates) {
    if (candidate.descriptor->native_schema) {
      return std::unexpected(
          de::SchemaPastArgumentLimit{std::string(candidate.descriptor->id), bytes, limit});
    }
  }
  return {};
}

RunShape run_shape(const RunRequest& request, const RunSettings& settings) {
  const FileConfig& config = settings.config();
  RunShape shape;
  shape.candidates = settings.candidates;
  shape.prompt_count = settings.prompts.size();
  shape.model_count = settings.models.size();
  shape.schema_set = settings.schema_named;
  shape.run_mode_explicit = request.run_mode.has_value() || config.run_mode.has_value();
  shape.run_mode = request.run_mode.value_or(config.run_mode.value_or(RunMode::Fallback));
  shape.stream = request.stream.value_or(config.stream.value_or(false));
  shape.explicit_format = request.output_format ? request.output_format : config.output_format;
  shape.mode = request.mode                    ? *request.mode
               : config.mode                   ? *config.mode
               : config.bypass.value_or(false) ? PermissionMode::Bypass
                                               : PermissionMode::Default;
  shape.session_set = request.session.has_value();
  shape.control = request.control;
  shape.resume_set = request.resume.has_value();
  shape.fork = request.fork;
  shape.timeout = request.timeout ? request.timeout : config.timeout;
  shape.reasoning = request.reasoning;
  return shape;
}

// The options that work only through the mock gate, which this build does not have: refused
// before anything else is read, so a user learns it before any turn rather than after.
DriverResult<void> refuse_mock_gate_options(const RunRequest& request) {
  if (request.mock_rules) return std::unexpected(de::MockGateNotBuilt{"`--mock-rules`"});
  if (request.spy_file) return std::unexpected(de::MockGateNotBuilt{"`--spy-file`"});
  return {};
}

// A `--cwd` that is no folder is refused once, here, rather than by every candidate's spawn.
DriverResult<void> check_working_dir(const RunRequest& request) {
  if (!request.cwd) return {};
  struct stat st {};
  if (::stat(request.cwd->c_str(), &st) != 0) {
    const int error = errno;
    return std::unexpected(de::WorkingDirUnusable{
        base::path_text(*request.cwd), error == ENOENT || error == ENOTDIR
                                           ? std::string("does not exist")
                                           : "cannot be reached: " + base::os_error_text(error)});
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        de::WorkingDirUnusable{base::path_text(*request.cwd), "is not a folder"});
  }
  return {};
}

// What the run's configuration sets and this build does not apply, said on every run that sets
// it: a tool rule or hook the user counts on would otherwise be ignored without a word.
void warn_unapplied_keys(const FileConfig& config, std::span<const std::string> identities,
                         PermissionMode mode) {
  const std::vector<std::string> keys = unapplied_keys(config, identities);
  if (keys.empty()) return;
  warn_to_stderr(fmt::format(
      "bridlewick: warning: {} {} not enforced: this build installs no tool rule, hook or "
      "settings table into a tool, so the permission mode (`{}`) alone decides what the tool "
      "may run",
      base::join(keys, ", "), keys.size() == 1 ? "is" : "are", permission_mode_name(mode)));
}

// What follows once the configuration and the prompts are in: the models, the schema, the
// retries, the selection, the shape and its checks.
DriverResult<void> settle_run_settings(const RunRequest& request, RunSettings& settings,
                                       const SettingsCheckOptions& options) {
  const FileConfig& config = settings.config();
  settings.models = request.models;
  if (settings.models.empty() && config.models) settings.models = *config.models;
  const auto schema =
      named_schema(request, config, settings.working_dir, options.read_relative_schema);
  settings.schema_named = schema.has_value();
  settings.schema = BASE_TRY(load_schema(schema));
  settings.schema_max_retries =
      request.schema_max_retries.value_or(config.schema_max_retries.value_or(kDefaultRetries));
  settings.overload_max_retries = request.server_overloaded_max_retries.value_or(
      config.server_overloaded_max_retries.value_or(kDefaultRetries));
  BASE_TRY_VOID(select_candidates(request, settings));
  BASE_TRY_VOID(check_schema_argument(settings));
  settings.shape = run_shape(request, settings);
  SessionRequest session{request.session, request.session_dir, settings.working_dir};
  session.hold = options.hold_session && !request.dry_run;
  session.stop = options.stop;
  // Past a billion seconds (some thirty years) a wait is as good as endless, and no clock
  // overflows.
  constexpr std::uint64_t kLongestWait = 1'000'000'000;
  if (request.session_wait) {
    session.wait = std::chrono::seconds(std::min(*request.session_wait, kLongestWait));
  }
  settings.validated =
      BASE_TRY(validate_run_settings(settings.shape, session, config, options.warn));
  return {};
}

DriverResult<void> read_run_settings(const RunRequest& request, RunSettings& settings,
                                     std::function<bool()> stop) {
  BASE_TRY_VOID(refuse_mock_gate_options(request));
  BASE_TRY_VOID(check_working_dir(request));
  settings.working_dir = run_working_dir(request);
  settings.loaded =
      BASE_TRY(load_config(request.config_files, request.no_config, settings.working_dir));
  const FileConfig& config = settings.config();
  const bool system_from_stdin = request.system_file == fs::path("-");
  if (system_from_stdin && std::find(request.prompt_files.begin(), request.prompt_files.end(),
                                     fs::path("-")) != request.prompt_files.end()) {
    return std::unexpected(de::StdinOverused{2});
  }
  settings.prompts = BASE_TRY(read_prompt_list(request));
  SettingsCheckOptions options;
  options.hold_session = true;
  options.stop = std::move(stop);
  BASE_TRY_VOID(settle_run_settings(request, settings, options));
  warn_approval_waits(settings.candidates, settings.shape.mode, settings.shape.timeout,
                      request.permit_prompts);
  warn_unapplied_keys(config, settings.identities, settings.shape.mode);
  settings.require_available = request.require_available ||
                               config.require_available.value_or(false) ||
                               settings.shape.run_mode == RunMode::Fallback;
  return {};
}

// The jobs as planned, with what must outlive them: the mock run's changed settings (put back
// when it is dropped), the history and the temporary input files. Filled in place, since the
// plan's settings point into it.
struct RunPlan {
  PlanSettings settings;
  std::optional<PreparedMockRun> mock_run;
  std::unique_ptr<RunHistory> history;
  std::optional<std::string> first_prompt;
  TemporaryInputs temporary;
  PlannedRun planned;
  bool streamed = false;
};

// The executables of the run: the request's overrides, the mock harnesses played by this
// executable, and the run's environment pairs.
DriverResult<void> plan_executables(const RunRequest& request, const RunSettings& settings,
                                    PlanSettings& plan) {
  plan.configured = configured_executables(settings.config());
  for (const std::string& entry : request.mock_harness) {
    const bool selected =
        std::any_of(settings.candidates.begin(), settings.candidates.end(),
                    [&](const Candidate& c) { return c.descriptor->id == entry; });
    if (!selected) return std::unexpected(de::MockHarnessNotSelected{entry});
  }
  std::vector<std::string> override_texts = request.bin_overrides;
  if (!request.mock_harness.empty()) {
    auto self = BASE_TRY(running_executable());
    for (const std::string& entry : request.mock_harness)
      override_texts.push_back(entry + "=" + self);
  }
  plan.overrides = BASE_TRY(parse_bin_overrides(override_texts));
  std::vector<std::string> env_texts = request.env;
  if (!request.mock_harness.empty()) env_texts.push_back(std::string(kMockHarnessEnv) + "=1");
  plan.run_env = BASE_TRY(parse_env_pairs(env_texts));
  plan.mock_harness = request.mock_harness;
  return {};
}

// One job per (identity, model) for one prompt; one per prompt for a batch.
std::vector<JobSpec> job_specs(const RunSettings& settings) {
  std::vector<JobSpec> specs;
  if (settings.prompts.size() > 1) {
    const Candidate& only = settings.candidates.front();
    const std::optional<std::string> model =
        settings.models.empty() ? lookup_identity_model(settings.config(), only.descriptor->id)
                                : std::optional(settings.models.front());
    for (const std::string& prompt : settings.prompts) {
      specs.push_back(JobSpec{only.identity, only.descriptor, model, prompt});
    }
    return specs;
  }
  for (const IdentityModel& pair :
       pair_identities_with_models(settings.config(), settings.identities, settings.models)) {
    specs.push_back(JobSpec{pair.identity, &lookup_identity_descriptor(pair.identity), pair.model,
                            settings.prompts.front()});
  }
  return specs;
}

// The settings every job is planned with, beyond the executables.
void share_plan_settings(const RunRequest& request, const RunSettings& settings, RunPlan& run) {
  PlanSettings& plan = run.settings;
  plan.config = &settings.config();
  plan.working_dir = settings.working_dir;
  plan.child_cwd = request.cwd;
  plan.explicit_format = settings.shape.explicit_format;
  plan.history = run.history != nullptr;
  plan.stream_or_events = settings.shape.stream || request.events;
  plan.mode = settings.shape.mode;
  plan.timeout = settings.shape.timeout;
  plan.reasoning = request.reasoning;
  plan.harness_args = request.harness_args;
  plan.resume = request.resume;
  plan.fork = request.fork;
  plan.dry_run = request.dry_run;
  plan.control = settings.validated.control;
  plan.binding = &settings.validated.binding;
  plan.schema = settings.compiled();
}

DriverResult<void> plan_run(const RunRequest& request, const RunSettings& settings, RunPlan& run) {
  BASE_TRY_VOID(plan_executables(request, settings, run.settings));
  std::vector<const HarnessDescriptor*> selected_descriptors;
  for (const Candidate& candidate : settings.candidates)
    selected_descriptors.push_back(candidate.descriptor);
  // Kept for the whole run: dropping it on any early return puts the harnesses' settings back,
  // and the run restores it explicitly once the last turn is over.
  auto prepared = BASE_TRY(prepare_run_paths(request, selected_descriptors, settings.working_dir,
                                             run.settings.overrides, run.settings.configured,
                                             MockRunOptions{}));
  if (prepared) run.mock_run.emplace(std::move(*prepared));
  run.settings.mock_run = run.mock_run ? &*run.mock_run : nullptr;
  run.settings.system = BASE_TRY(read_system_text(request, settings.config()));

  run.first_prompt = settings.prompts.front();
  HistoryRequest history_request{request.history,
                                 request.history_dir,
                                 request.history_name,
                                 request.history_labels,
                                 request.history_pointer_file
                                     ? std::optional(base::path_text(*request.history_pointer_file))
                                     : std::nullopt,
                                 request.dry_run};
  run.history = BASE_TRY(open_history_for_run(history_request, settings.config(),
                                              settings.working_dir, run.first_prompt));
  share_plan_settings(request, settings, run);
  run.planned = BASE_TRY(plan_jobs(job_specs(settings), run.settings, run.temporary));
  run.streamed = settings.shape.stream && !request.dry_run;
  return {};
}

// A controlled run binds its session's socket before the first turn; the server (and the live
// turn it shares with its listener) lives until the report is written.
struct RunControl {
  std::unique_ptr<ControlServer> server;
  std::optional<LiveControl> live;

  const LiveControl* get() const { return live ? &*live : nullptr; }
};

DriverResult<void> open_control(const RunRequest& request, const RunSettings& settings,
                                const RunPlan& run, RunControl& control) {
  const ValidatedSettings& validated = settings.validated;
  if (!validated.control || request.dry_run || !validated.binding) return {};
  control.server = BASE_TRY(
      open_run_control(validated.binding->store_dir, validated.binding->name, *validated.control));
  auto absolute_dir = BASE_TRY(absolute_run_dir(request.cwd));
  LiveControl bundle;
  bundle.context.working_directory = base::path_text(absolute_dir);
  bundle.context.permission_mode = settings.shape.mode;
  bundle.context.live_turn = control.server->live_turn();
  if (validated.binding->token) {
    bundle.context.resume = ControlResume{validated.binding->identity, *validated.binding->token};
  }
  bundle.prompts = run.planned.control_prompts;
  control.live = std::move(bundle);
  return {};
}

// What the runners receive from the run: the turns' context and the sink of a streamed run.
struct RunnerContext {
  TurnContext turn;
  ActionEventSink* sink = nullptr;
};

// What the chosen runner hands back.
struct RunnerOutput {
  std::vector<RunResult> results;
  std::vector<JobHistory> slots;
  std::optional<FallbackReport> fallback;
  bool batch_forked = false;  // a batch's later prompts forked the warm-up's session
};

RunnerOutput chain_output(ChainOutput out) {
  RunnerOutput ran;
  ran.results = std::move(out.results);
  ran.slots = std::move(out.history_records);
  ran.fallback = std::move(out.fallback);
  return ran;
}

// A batch's later prompts fork the warm-up's session, so their usage counts on from the totals
// the warm-up left there.
void start_forks_from_warmup(std::vector<PlannedJob>& planned, const JobRun& warm_up) {
  const auto is_warm_up = [](const PlannedJob& job) {
    const auto* runnable = std::get_if<RunnableJob>(&job);
    return runnable != nullptr && runnable->turn_index == 0;
  };
  const auto found = std::find_if(planned.begin(), planned.end(), is_warm_up);
  if (found == planned.end()) return;
  const RunnableJob& first = std::get<RunnableJob>(*found);
  TurnSpend spend = spend_before(first, warm_up.earlier);
  spend.add_run(first.descriptor->id, run_spend_of(warm_up.output));
  const SessionStart forked = spend.continued();
  for (PlannedJob& job : planned) {
    auto* runnable = std::get_if<RunnableJob>(&job);
    if (runnable != nullptr && runnable->turn_index != 0) runnable->session = forked;
  }
}

// The plain runner of parallel runs and batches: the waves, or a batch's warm-up fork.
RunnerOutput run_parallel(const RunRequest& request, const RunSettings& settings, RunPlan& run,
                          const JobRetryPolicy& policy, const TurnContext& turn_context) {
  PlannedRun& planned = run.planned;
  const HarnessDescriptor& first = *settings.candidates.front().descriptor;
  const bool batch_run = settings.prompts.size() > 1;
  const bool min_tokens = request.batch_strategy == BatchStrategy::MinTokens;
  if (batch_run && min_tokens && !first.fork_reuses_cache && !request.dry_run) {
    warn_to_stderr(fmt::format(
        "bridlewick: warning: `--batch-strategy min-tokens` cannot reduce tokens on `{}` (no "
        "cache-reusing fork available); it only orders the calls. Token savings need a "
        "harness whose fork reuses the prompt cache ({}).",
        first.id, list_cache_fork_harness_ids()));
  }
  RunnerOutput ran;
  ran.slots = prepare_history_slots(run.history.get(), planned.identities);
  const std::size_t runnable = planned.jobs.size();
  const std::size_t max_parallel = request.max_parallel.value_or(
      settings.config().max_parallel.value_or(std::max<std::size_t>(runnable, 1)));
  std::vector<JobRun> outcomes;
  if (batch_run && min_tokens && first.fork_reuses_cache && !request.dry_run && runnable > 0) {
    WarmupBatch warmed =
        run_batch_with_warmup(planned.jobs, planned.specs, settings.compiled(),
                              settings.schema_max_retries, max_parallel, turn_context);
    outcomes = std::move(warmed.outcomes);
    ran.batch_forked = warmed.forked;
    if (warmed.forked) start_forks_from_warmup(planned.planned, outcomes.front());
  } else {
    const WavePlan waves =
        batch_run ? plan_batch_waves(min_tokens, runnable) : single_wave_plan(runnable);
    outcomes =
        run_job_waves(planned.jobs, planned.specs, policy, max_parallel, waves, turn_context);
  }
  ran.results = map_job_results(planned.planned, planned.jobs, outcomes, settings.compiled());
  return ran;
}

// The one runner chooser: live candidates for a streamed run or a controlled chain, the
// harness's own server or the controlled loop for a controlled single turn, the plain chain,
// else the parallel runner.
RunnerOutput run_planned_jobs(const RunRequest& request, const RunSettings& settings, RunPlan& run,
                              const RunControl& control, const RunnerContext& turn_context) {
  PlannedRun& planned = run.planned;
  const LiveControl* live = control.get();
  const bool chain = settings.shape.chain();
  const bool multi_model = settings.models.size() > 1;
  const std::optional<ControlMechanism>& first_mechanism =
      settings.candidates.front().descriptor->control;
  const bool any_runnable =
      std::any_of(planned.planned.begin(), planned.planned.end(),
                  [](const PlannedJob& job) { return std::holds_alternative<RunnableJob>(job); });
  JobRetryPolicy policy;
  policy.schema = settings.compiled();
  policy.schema_max_retries = settings.schema_max_retries;
  policy.server_overloaded_max_retries = settings.overload_max_retries;

  if ((live != nullptr && chain) || run.streamed) {
    return chain_output(run_live_candidates(
        planned.planned, planned.jobs, chain, multi_model, run.history.get(), planned.identities,
        turn_context.sink, turn_context.turn, settings.overload_max_retries, {}, live));
  }
  if (live != nullptr && first_mechanism && is_server_mechanism(*first_mechanism)) {
    RunnerOutput ran;
    ran.slots = prepare_history_slots(run.history.get(), planned.identities);
    ran.results = dispatch_server_turns(planned.planned, planned.jobs, *live, turn_context.turn);
    return ran;
  }
  if (live != nullptr && any_runnable) {
    if (!first_mechanism) {
      std::fputs("validate_control refuses a controlled harness with no mechanism\n", stderr);
      std::abort();
    }
    RunnerOutput ran;
    ran.slots = prepare_history_slots(run.history.get(), planned.identities);
    ran.results =
        run_controlled_loop(planned.planned, planned.jobs, planned.identities, *live,
                            settings.compiled(), settings.overload_max_retries, turn_context.turn);
    return ran;
  }
  if (chain && !request.dry_run) {
    return chain_output(run_fallback_chain(planned.planned, planned.jobs, planned.specs, policy,
                                           multi_model, run.history.get(), planned.identities,
                                           turn_context.turn));
  }
  return run_parallel(request, settings, run, policy, turn_context.turn);
}

// The runners name base harness ids; the report names each job's identity.
void label_results(RunnerOutput& ran, std::span<const std::string> identities) {
  std::vector<RunResult>& results = ran.results;
  for (std::size_t i = 0; i < results.size() && i < identities.size(); ++i) {
    set_result_identity(results[i], identities[i]);
  }
  if (!ran.fallback) return;
  for (std::size_t i = 0; i < ran.fallback->fell_through.size() && i < results.size(); ++i) {
    ran.fallback->fell_through[i].harness = results[i].harness_id;
  }
  if (ran.fallback->ran) {
    ran.fallback->ran = results.empty() ? std::nullopt : std::optional(results.back().harness_id);
  }
}

// A turn on a session whose earlier totals are not known reports, for the harnesses that count
// usage over a whole session, only those totals; its own share is left out, and said so.
void warn_unsplit_usage(std::span<const RunResult> results, const RunRequest& request,
                        const std::optional<SessionBinding>& binding) {
  for (const RunResult& result : results) {
    const RunningTotals gaps = unsplit_usage(result.usage, result.session_usage);
    if (!gaps.any()) continue;
    const std::string_view what = running_totals_words(gaps);
    std::string why;
    if (binding && binding->continuing && binding->identity == result.harness_id) {
      why =
          binding->record && binding->record->usage_totals
              ? fmt::format(
                    "what session `{}` had spent before this turn is not known (an earlier turn "
                    "of it did not say what it spent)",
                    binding->name)
              : fmt::format("session `{}` was stored by a bridlewick that did not keep its totals",
                            binding->name);
    } else {
      why = fmt::format("`--resume {}` carries no totals of what the session used before",
                        request.resume.value_or(result.session_id.value_or("")));
    }
    warn_to_stderr(fmt::format(
        "bridlewick: warning: harness `{}` reports the {} of its whole session, and {}, so this "
        "turn's own {} cannot be told and {} left out of its usage",
        result.harness_id, what, why, what, gaps.tokens ? "are" : "is"));
  }
}

// A figure that cannot be a count or a cost is no reading: the turn's usage goes without it.
void warn_refused_usage(std::span<const RunResult> results) {
  for (const RunResult& result : results) {
    if (result.usage_refused.empty()) continue;
    warn_to_stderr(fmt::format(
        "bridlewick: warning: harness `{}` reported usage that cannot be a reading ({}), so its "
        "turn's usage goes without {}",
        result.harness_id, base::join(result.usage_refused, "; "),
        result.usage_refused.size() == 1 ? "it" : "them"));
  }
}

// What the run wrote once its turns were over, for the report.
struct RunRecords {
  std::optional<SessionReport> session;
  std::optional<std::string> session_not_kept;
  std::optional<ControlReport> control;
};

// Where the turn that ran took place: a controlled turn of a harness that serves its own API ran
// on that server, every other turn headless.
SessionOrigin turn_origin(const RunSettings& settings, const RunResult* ran) {
  if (!settings.validated.control || ran == nullptr) return SessionOrigin::headless;
  const HarnessDescriptor* descriptor = find_harness_descriptor(identity_base(ran->harness_id));
  return descriptor && descriptor->control && is_server_mechanism(*descriptor->control)
             ? SessionOrigin::server
             : SessionOrigin::headless;
}

// Puts the harnesses' settings back and writes what outlives the run: the history, the
// session record, the control report and the output files.
DriverResult<RunRecords> write_run_records(const RunRequest& request, const RunSettings& settings,
                                           RunPlan& run, RunControl& control,
                                           const RunnerOutput& ran) {
  if (run.mock_run) run.mock_run->restore();
  write_history_run(run.history.get(), settings.shape.mode, run.first_prompt, ran.results,
                    ran.slots);
  const RunResult* ran_result = nullptr;
  if (ran.fallback) {
    if (ran.fallback->ran) ran_result = find_result_by_harness(ran.results, *ran.fallback->ran);
  } else if (!ran.results.empty()) {
    ran_result = &ran.results.front();
  }
  RunRecords records;
  SessionStoreWrite stored = write_session_store(
      settings.validated.binding, ran_result, request.dry_run, turn_origin(settings, ran_result));
  records.session = std::move(stored.report);
  records.session_not_kept = std::move(stored.not_kept);
  if (control.server) {
    if (!control.server->socket_path().is_absolute()) {
      const std::string text = base::path_text(control.server->socket_path());
      return std::unexpected(control_socket_open_error(
          text, base::FsError::own(fmt::format("`{}` is not an absolute path", text))));
    }
    records.control = control.server->finish();
  }
  if (request.output_dir) BASE_TRY_VOID(write_output_files(*request.output_dir, ran.results));
  return records;
}

RunOutcome build_outcome(const RunRequest& request, const RunContext& context,
                         const RunSettings& settings, const RunPlan& run, RunnerOutput ran,
                         RunRecords records) {
  const bool failed = ran.fallback ? chain_run_failed(ran.results, ran.fallback->ran.has_value())
                                   : run_failed(ran.results, settings.require_available);
  const std::optional<SessionBinding>& binding = settings.validated.binding;
  RunOutcome outcome;
  RunReport& report = outcome.report;
  report.bridlewick_version = std::string(context.version_text());
  report.prompt = settings.prompts.front();
  if (settings.models.size() == 1) report.model = settings.models.front();
  if (settings.models.size() > 1) report.models = settings.models;
  report.resume = request.resume;
  if (!report.resume && binding && binding->continuing) report.resume = binding->token;
  report.fork = report.resume.has_value() && request.fork;
  report.session = std::move(records.session);
  report.permission_mode = settings.shape.mode;
  report.bypass_permissions = settings.shape.mode == PermissionMode::Bypass;
  report.dry_run = request.dry_run;
  if (const CompiledSchema* compiled = settings.compiled()) {
    report.schema = compiled->value;
    report.schema_max_retries = settings.schema_max_retries;
  }
  if (settings.prompts.size() > 1) {
    report.batch = BatchReport{request.batch_strategy, settings.prompts.size(), ran.batch_forked};
  }
  report.fallback = std::move(ran.fallback);
  if (run.mock_run) {
    report.spy_file = run.mock_run->spy_file();
    report.mock_rules = run.mock_run->rules_document();
  }
  // Named only once it holds a line: a reader sent to a file the disk refused would find nothing.
  if (run.history) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(run.history->session_file, ec))) {
      report.history_file = absolute_path_text(run.history->session_file);
    }
  }
  report.config_files = settings.loaded.sources;
  report.control = std::move(records.control);
  report.results = std::move(ran.results);
  outcome.failed = failed || records.session_not_kept.has_value();
  if (failed) {
    outcome.failure_text =
        summarize_run_failure(report, settings.require_available, run.planned.planned.size());
  }
  if (records.session_not_kept) {
    outcome.failure_text = outcome.failure_text ? fmt::format("{}\n{}", *outcome.failure_text,
                                                              *records.session_not_kept)
                                                : *records.session_not_kept;
  }
  outcome.streamed = run.streamed;
  return outcome;
}

}  // namespace

DriverResult<RunOutcome> run_harnesses(RunRequest request, RunContext context,
                                       base::SpawnHook* spawn_hook) {
  RunSettings settings;
  // Installed before the session is waited for, so that an interrupt ends that wait too.
  install_cancel_handlers_if_asked(context.install_signal_handlers, request.dry_run);
  BASE_TRY_VOID(read_run_settings(request, settings, [stop = context.stop_flag] {
    return (stop != nullptr && stop->load()) || cancel_requested();
  }));
  RunPlan run;
  BASE_TRY_VOID(plan_run(request, settings, run));
  RunControl control;
  BASE_TRY_VOID(open_control(request, settings, run, control));
  auto& held = settings.validated.session_lock;
  const RunnerContext runner{
      TurnContext{context.stop_flag.get(), spawn_hook, held.held() ? &held : nullptr},
      run.streamed ? context.event_sink.get() : nullptr};
  RunnerOutput ran = run_planned_jobs(request, settings, run, control, runner);
  label_results(ran, run.planned.identities);
  if (!request.dry_run) {
    warn_refused_usage(ran.results);
    warn_unsplit_usage(ran.results, request, settings.validated.binding);
  }
  auto records = BASE_TRY(write_run_records(request, settings, run, control, ran));
  return build_outcome(request, context, settings, run, std::move(ran), std::move(records));
}

DriverResult<void> check_run_request(const RunRequest& request, const FileConfig& config,
                                     const SettingsCheckOptions& options) {
  RunSettings settings;
  settings.working_dir = run_working_dir(request);
  settings.loaded.config = config;
  settings.prompts = request.prompts;
  if (settings.prompts.empty()) settings.prompts.emplace_back();
  return settle_run_settings(request, settings, options);
}

}  // namespace bridlewick
