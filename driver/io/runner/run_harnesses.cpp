// The driver's run entry: one call folds the request over the configuration, selects the
// harnesses, checks the settings, plans the jobs, runs them in the mode the settings call for
// and answers with the report and its verdict.
#include "driver/io/runner/run_harnesses.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/error/try.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "driver/domain/adapters/selection/harness_selection.hpp"
#include "driver/domain/adapters/selection/identity_settings.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/runner/run_entry_helpers.hpp"
#include "driver/domain/runner/run_failure_summary.hpp"
#include "driver/domain/runner/structured_output.hpp"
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

void warn(const std::string& line) {
  warn_to_stderr(line);
}

fs::path run_working_dir(const RunRequest& request) {
  if (request.cwd) return *request.cwd;
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
}

DriverResult<std::optional<CompiledSchema>> load_schema(const RunRequest& request,
                                                        const FileConfig& config,
                                                        const fs::path& working_dir) {
  std::optional<fs::path> path;
  if (request.schema_file) {
    path = request.schema_file;
  } else if (config.schema_file) {
    path = working_dir / *config.schema_file;
  }
  if (!path) return std::optional<CompiledSchema>();
  auto text = base::read_file(*path);
  if (!text) {
    return std::unexpected(de::SchemaFileRead{base::path_text(*path), text.error()});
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
    warn(fmt::format(
        "bridlewick: warning: `--mode {}` may block on an interactive approval prompt for "
        "harness `{}` headlessly; {}. Sync allow-rules (and pass --permit-prompts to silence "
        "this), or use --mode bypass / read-only.",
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

}  // namespace

DriverResult<RunOutcome> run_harnesses(RunRequest request, RunContext context,
                                       SpawnHook* spawn_hook) {
  const fs::path working_dir = run_working_dir(request);
  auto loaded = BASE_TRY(load_config(request.config_files, request.no_config, working_dir));
  const FileConfig& config = loaded.config;

  const bool system_from_stdin = request.system_file == fs::path("-");
  if (system_from_stdin && std::find(request.prompt_files.begin(), request.prompt_files.end(),
                                     fs::path("-")) != request.prompt_files.end()) {
    return std::unexpected(de::StdinOverused{2});
  }
  auto prompts = BASE_TRY(read_prompt_list(request));

  std::vector<std::string> models = request.models;
  if (models.empty() && config.models) models = *config.models;

  auto schema = BASE_TRY(load_schema(request, config, working_dir));
  const CompiledSchema* compiled = schema ? &*schema : nullptr;
  const std::uint32_t schema_max_retries =
      request.schema_max_retries.value_or(config.schema_max_retries.value_or(kDefaultRetries));
  const std::uint32_t overload_max_retries = request.server_overloaded_max_retries.value_or(
      config.server_overloaded_max_retries.value_or(kDefaultRetries));

  // Selection: the request's harnesses when it names any, else the configuration's.
  const bool request_selects = request.all || !request.harnesses.empty();
  const bool all = request_selects ? request.all : config.all.value_or(false);
  const std::vector<std::string> harnesses =
      request_selects ? request.harnesses : config.harnesses.value_or(StringList{});
  const std::vector<std::string> exclude =
      !request.exclude.empty() ? request.exclude : config.exclude.value_or(StringList{});
  BASE_TRY_VOID(check_declared_variants(config, harnesses, exclude));
  auto selection = BASE_TRY(resolve_selection(all, harnesses, exclude));
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < selection.identities.size(); ++i) {
    candidates.push_back(Candidate{selection.identities[i], selection.descriptors[i]});
  }

  RunShape shape;
  shape.candidates = candidates;
  shape.prompt_count = prompts.size();
  shape.model_count = models.size();
  shape.schema_set = compiled != nullptr;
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
  const bool chain = shape.chain();

  auto validated = BASE_TRY(validate_run_settings(
      shape, SessionRequest{request.session, request.session_dir, working_dir}, config));

  warn_approval_waits(candidates, shape.mode, shape.timeout, request.permit_prompts);

  PlanSettings plan;
  plan.configured = configured_executables(config);
  for (const std::string& entry : request.mock_harness) {
    const bool selected =
        std::any_of(candidates.begin(), candidates.end(),
                    [&](const Candidate& c) { return c.descriptor->id == entry; });
    if (!selected) return std::unexpected(de::MockHarnessNotSelected{entry});
  }
  std::vector<std::string> override_texts = request.bin_overrides;
  if (!request.mock_harness.empty()) {
    auto self = BASE_TRY(running_executable());
    for (const std::string& entry : request.mock_harness)
      override_texts.push_back(entry + "=" + self);
  }
  auto overrides = BASE_TRY(parse_bin_overrides(override_texts));
  plan.overrides = std::move(overrides);
  std::vector<std::string> env_texts = request.env;
  if (!request.mock_harness.empty()) env_texts.push_back(std::string(kMockHarnessEnv) + "=1");
  auto run_env = BASE_TRY(parse_env_pairs(env_texts));
  plan.run_env = std::move(run_env);
  plan.mock_harness = request.mock_harness;

  std::vector<const HarnessDescriptor*> selected_descriptors;
  for (const Candidate& candidate : candidates)
    selected_descriptors.push_back(candidate.descriptor);
  auto mock_prepared =
      BASE_TRY(prepare_run_paths(request, selected_descriptors, working_dir, plan.overrides,
                                 plan.configured, MockRunOptions{}));
  // Kept for the whole run: dropping it on any early return below puts the harnesses'
  // settings back, and the run restores it explicitly once the last turn is over.
  std::optional<PreparedMockRun> mock_run = std::move(mock_prepared);
  auto restore = [&] {
    if (mock_run) mock_run->restore();
  };
  plan.mock_run = mock_run ? &*mock_run : nullptr;

  auto system = BASE_TRY(read_system_text(request, config));

  const std::optional<std::string> first_prompt = prompts.front();
  HistoryRequest history_request{request.history,
                                 request.history_dir,
                                 request.history_name,
                                 request.history_labels,
                                 request.history_pointer_file
                                     ? std::optional(base::path_text(*request.history_pointer_file))
                                     : std::nullopt,
                                 request.dry_run};
  auto history_open =
      BASE_TRY(open_history_for_run(history_request, config, working_dir, first_prompt));
  const std::unique_ptr<RunHistory> history = std::move(history_open);
  const bool require_available = request.require_available ||
                                 config.require_available.value_or(false) ||
                                 shape.run_mode == RunMode::Fallback;

  // One job per (identity, model) for one prompt; one per prompt for a batch.
  std::vector<JobSpec> job_specs;
  if (prompts.size() > 1) {
    const Candidate& only = candidates.front();
    const std::optional<std::string> model =
        models.empty() ? lookup_identity_model(config, only.descriptor->id)
                       : std::optional(models.front());
    for (const std::string& prompt : prompts) {
      job_specs.push_back(JobSpec{only.identity, only.descriptor, model, prompt});
    }
  } else {
    for (const IdentityModel& pair :
         pair_identities_with_models(config, selection.identities, models)) {
      job_specs.push_back(JobSpec{pair.identity, &lookup_identity_descriptor(pair.identity),
                                  pair.model, prompts.front()});
    }
  }
  const bool streamed = shape.stream && !request.dry_run;
  plan.config = &config;
  plan.working_dir = working_dir;
  plan.child_cwd = request.cwd;
  plan.explicit_format = shape.explicit_format;
  plan.history = history != nullptr;
  plan.stream_or_events = shape.stream || request.events;
  plan.mode = shape.mode;
  plan.timeout = shape.timeout;
  plan.reasoning = request.reasoning;
  plan.harness_args = request.harness_args;
  plan.resume = request.resume;
  plan.fork = request.fork;
  plan.dry_run = request.dry_run;
  plan.control = validated.control;
  plan.binding = &validated.binding;
  plan.system = system;
  plan.schema = compiled;
  TemporaryInputs temporary;
  auto planned = BASE_TRY(plan_jobs(job_specs, plan, temporary));

  install_cancel_handlers_if_asked(context.install_signal_handlers, request.dry_run);
  ActionEventSink* sink = streamed ? context.event_sink.get() : nullptr;
  // A controlled run binds its session's socket before the first turn; the server (and the
  // live turn it shares with its listener) lives until the report is written.
  std::unique_ptr<ControlServer> control_server;
  std::optional<LiveControl> live_control;
  if (validated.control && !request.dry_run && validated.binding) {
    auto opened = BASE_TRY(open_run_control(validated.binding->store_dir, validated.binding->name,
                                            *validated.control));
    control_server = std::move(opened);
    auto absolute_dir = BASE_TRY(absolute_run_dir(request.cwd));
    LiveControl bundle;
    bundle.context.working_directory = base::path_text(absolute_dir);
    bundle.context.permission_mode = shape.mode;
    bundle.context.live_turn = control_server->live_turn();
    if (validated.binding->token) {
      bundle.context.resume = ControlResume{validated.binding->identity, *validated.binding->token};
    }
    bundle.prompts = planned.control_prompts;
    live_control = std::move(bundle);
  }
  const LiveControl* control = live_control ? &*live_control : nullptr;
  const bool any_runnable =
      std::any_of(planned.planned.begin(), planned.planned.end(),
                  [](const PlannedJob& job) { return std::holds_alternative<RunnableJob>(job); });

  const TurnContext turn_context{context.stop_flag.get(), spawn_hook};
  const bool multi_model = models.size() > 1;
  const bool min_tokens = request.batch_strategy == BatchStrategy::MinTokens;
  std::vector<RunResult> results;
  std::vector<JobHistory> slots;
  std::optional<FallbackReport> fallback;
  std::optional<BatchReport> batch;
  if (prompts.size() > 1) batch = BatchReport{request.batch_strategy, prompts.size(), false};

  const std::size_t runnable = planned.jobs.size();
  JobRetryPolicy policy;
  policy.schema = compiled;
  policy.schema_max_retries = schema_max_retries;
  policy.server_overloaded_max_retries = overload_max_retries;
  auto take_chain = [&](ChainOutput out) {
    results = std::move(out.results);
    slots = std::move(out.history_records);
    fallback = std::move(out.fallback);
  };
  const ControlMechanism* first_mechanism =
      candidates.front().descriptor->control ? &*candidates.front().descriptor->control : nullptr;
  if ((control != nullptr && chain) || streamed) {
    take_chain(run_live_candidates(planned.planned, planned.jobs, chain, multi_model, history.get(),
                                   planned.identities, sink, turn_context, overload_max_retries, {},
                                   control));
  } else if (control != nullptr && first_mechanism != nullptr &&
             is_server_mechanism(*first_mechanism)) {
    slots = prepare_history_slots(history.get(), planned.identities);
    results = dispatch_server_turns(planned.planned, planned.jobs, *control);
  } else if (control != nullptr && any_runnable) {
    if (first_mechanism == nullptr) {
      std::fputs("validate_control refuses a controlled harness with no mechanism\n", stderr);
      std::abort();
    }
    slots = prepare_history_slots(history.get(), planned.identities);
    results = run_controlled_loop(planned.planned, planned.jobs, planned.identities, *control,
                                  compiled, overload_max_retries, turn_context);
  } else if (chain && !request.dry_run) {
    take_chain(run_fallback_chain(planned.planned, planned.jobs, planned.specs, policy, multi_model,
                                  history.get(), planned.identities, turn_context));
  } else {
    const HarnessDescriptor& first = *candidates.front().descriptor;
    const bool batch_run = prompts.size() > 1;
    if (batch_run && min_tokens && !first.fork_reuses_cache && !request.dry_run) {
      warn(fmt::format(
          "bridlewick: warning: `--batch-strategy min-tokens` cannot reduce tokens on `{}` (no "
          "cache-reusing fork available); it only orders the calls. Token savings need a "
          "harness whose fork reuses the prompt cache (see `fork_reuses_cache` in `bridlewick "
          "list`).",
          first.id));
    }
    slots = prepare_history_slots(history.get(), planned.identities);
    const std::size_t max_parallel = request.max_parallel.value_or(
        config.max_parallel.value_or(std::max<std::size_t>(runnable, 1)));
    std::vector<JobRun> outcomes;
    if (batch_run && min_tokens && first.fork_reuses_cache && !request.dry_run && runnable > 0) {
      WarmupBatch warmed = run_batch_with_warmup(planned.jobs, planned.specs, compiled,
                                                 schema_max_retries, max_parallel, turn_context);
      outcomes = std::move(warmed.outcomes);
      batch->forked = warmed.forked;
    } else {
      const WavePlan waves =
          batch_run ? plan_batch_waves(min_tokens, runnable) : single_wave_plan(runnable);
      outcomes =
          run_job_waves(planned.jobs, planned.specs, policy, max_parallel, waves, turn_context);
    }
    results = map_job_results(planned.planned, planned.jobs, outcomes, compiled);
  }

  // The runners name base harness ids; the report names each job's identity.
  for (std::size_t i = 0; i < results.size() && i < planned.identities.size(); ++i) {
    set_result_identity(results[i], planned.identities[i]);
  }
  if (fallback) {
    for (std::size_t i = 0; i < fallback->fell_through.size() && i < results.size(); ++i) {
      fallback->fell_through[i].harness = results[i].harness_id;
    }
    if (fallback->ran) {
      fallback->ran = results.empty() ? std::nullopt : std::optional(results.back().harness_id);
    }
  }
  restore();
  write_history_run(history.get(), shape.mode, first_prompt, results, slots);
  const RunResult* ran = nullptr;
  if (fallback) {
    if (fallback->ran) ran = find_result_by_harness(results, *fallback->ran);
  } else if (!results.empty()) {
    ran = &results.front();
  }
  std::optional<SessionReport> session =
      write_session_store(validated.binding, ran, request.dry_run);

  std::optional<ControlReport> control_report;
  if (control_server) {
    if (!control_server->socket_path().is_absolute()) {
      const std::string text = base::path_text(control_server->socket_path());
      return std::unexpected(control_socket_open_error(
          text, base::FsError::own(fmt::format("`{}` is not an absolute path", text))));
    }
    control_report = control_server->finish();
  }
  if (request.output_dir) BASE_TRY_VOID(write_output_files(*request.output_dir, results));

  const bool failed = fallback ? chain_run_failed(results, fallback->ran.has_value())
                               : run_failed(results, require_available);
  RunOutcome outcome;
  RunReport& report = outcome.report;
  report.bridlewick_version = std::string(context.version_text());
  report.prompt = prompts.front();
  if (models.size() == 1) report.model = models.front();
  if (models.size() > 1) report.models = models;
  report.resume = request.resume;
  if (!report.resume && validated.binding && validated.binding->continuing) {
    report.resume = validated.binding->token;
  }
  report.fork = report.resume.has_value() && request.fork;
  report.session = std::move(session);
  report.permission_mode = shape.mode;
  report.bypass_permissions = shape.mode == PermissionMode::Bypass;
  report.dry_run = request.dry_run;
  if (compiled) {
    report.schema = compiled->value;
    report.schema_max_retries = schema_max_retries;
  }
  report.batch = batch;
  report.fallback = std::move(fallback);
  if (mock_run) {
    report.spy_file = mock_run->spy_file();
    report.mock_rules = mock_run->rules_document();
  }
  if (history) report.history_file = absolute_path_text(history->session_file);
  report.config_files = loaded.sources;
  report.control = std::move(control_report);
  report.results = std::move(results);
  outcome.failed = failed;
  if (failed) outcome.failure_text = summarize_run_failure(report, require_available);
  outcome.streamed = streamed;
  return outcome;
}

}  // namespace bridlewick
