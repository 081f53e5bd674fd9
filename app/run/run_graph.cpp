// The run coordinator: loads and checks a graph, claims and records the run, writes the members'
// configuration files, starts the members wave by wave and by their clocks, and settles the run
// once every member has delivered its outcome. Each phase is one function below.
#include "app/run/run_graph.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/event/emitter.hpp"
#include "app/event/payloads.hpp"
#include "app/graph/graph_loading.hpp"
#include "app/graph/graph_typing.hpp"
#include "app/graph/graph_validation.hpp"
#include "app/graph/member_liveness.hpp"
#include "app/graph/start_plan.hpp"
#include "app/member_config/member_configs.hpp"
#include "app/member_config/member_worktree.hpp"
#include "app/resolve/ref_cache.hpp"
#include "app/run/member_clock.hpp"
#include "app/run/outcome_channel.hpp"
#include "app/run/quiescence_latch.hpp"
#include "app/run/run_env.hpp"
#include "app/run/run_scheduler.hpp"
#include "app/run/wave_launch.hpp"
#include "app/runstore/record_store.hpp"
#include "app/runstore/run_dir.hpp"
#include "app/runstore/run_id.hpp"
#include "app/scratch/scratch_process.hpp"
#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json.hpp"
#include "base/yaml/yaml_reader.hpp"
#include "driver/io/turn/live_process.hpp"

namespace tessaloom {
namespace {

// The graph as loaded and planned, before anything of the run exists on disk.
struct LoadedGraph {
  GraphConfig graph;
  StartPlan plan;
  Filter filter;
  std::optional<std::string> base_dir;
};

AppResult<LoadedGraph> load_run_graph(const RunInputs& inputs, const EnvSnapshot& env,
                                      RefCache& cache) {
  auto read = BASE_TRY(read_graph(cache, inputs.graph, inputs.sets, false, env));
  LoadedGraph loaded;
  loaded.base_dir = std::move(read.base_dir);

  if (inputs.event_filter) {
    if (auto objection = check_event_filter(*inputs.event_filter)) {
      return std::unexpected(AppError::config(fmt::format("`--event-filter`: {}", *objection)));
    }
    loaded.filter = *inputs.event_filter;
  } else if (read.graph.events && read.graph.events->filter) {
    loaded.filter = *read.graph.events->filter;
  }
  auto plan = plan_start_waves(read.graph);
  if (!plan) return std::unexpected(AppError::config(std::move(plan.error())));
  BASE_TRY_VOID(check_worktrees(read.graph, inputs.dir));
  // Before anything of the run exists, so that a mistake in a member's files costs no turn.
  BASE_TRY_VOID(check_graph_members(read.graph, loaded.base_dir, env, inputs.task, cache,
                                    RunAdditions{inputs.labels, inputs.event_filter}));
  loaded.graph = std::move(read.graph);
  loaded.plan = std::move(*plan);
  return loaded;
}

// The state of one run from `graph-started` on.
struct RunState {
  std::shared_ptr<const GraphConfig> graph;
  std::filesystem::path run_dir;
  EventEmitter emitter;
  LaunchContext launch;
  std::shared_ptr<QuiescenceLatch> latch;
  std::shared_ptr<SettledMembers> settled = std::make_shared<SettledMembers>();
  Channel<OutcomeMessage>::Sender sender;
  std::unique_ptr<RunScheduler> scheduler;  // the scheduled members' clocks
  std::map<std::string, MemberOutcome> outcomes;
  bool exit_flag = false;

  void start_clock(const std::string& member, std::chrono::nanoseconds first_delay,
                   std::optional<EngineOutcome> wave_outcome = std::nullopt) {
    MemberClock clock;
    clock.wave_outcome = std::move(wave_outcome);
    clock.emitter = clone_event_emitter(emitter);
    clock.schedule = member_schedule(graph->members.at(member)).value_or(Schedule{});
    clock.outcomes = sender;
    clock.member = member;
    clock.graph = graph;
    clock.run_dir = run_dir;
    clock.first_delay = first_delay;
    clock.latch = latch;
    clock.settled = settled;
    clock.launch = launch;
    try {
      scheduler->add(std::move(clock));
    } catch (...) {
      // The system refused the scheduler's thread: the member ends unstartable as a launch
      // would, and its hold is given up as its clock's end would, so the other clocks still stop
      // when the rest of the run goes quiet.
      const auto found = launch.launches->find(member);
      const std::string text = engine_thread_failure_text(std::current_exception());
      const EngineOutcome outcome =
          found == launch.launches->end()
              ? end_unstartable(emitter, text)
              : end_unstartable(member_emitter(emitter, member, found->second), text);
      outcomes.insert_or_assign(member, outcome_for_record(outcome));
      exit_flag = true;
      if (!is_background_member(*graph, member)) latch->release();
      if (launch.relaunch_ends) launch.relaunch_ends->launcher_ended(member);
    }
  }

  void run_wave(const std::vector<std::string>& wave) {
    std::vector<std::string> launch_now;
    for (const auto& name : wave) {
      const auto found = graph->members.find(name);
      if (found == graph->members.end()) continue;
      const Member& member = found->second;

      std::vector<std::string> failing;
      for (const auto& dep : member_deps(member)) {
        const auto outcome = outcomes.find(dep);
        if (outcome == outcomes.end() || !is_settled(outcome->second)) failing.push_back(dep);
      }
      if (!failing.empty()) {
        if (auto skipped = new_skipped_outcome(std::move(failing))) {
          // Recorded where `cancel` looks: a skipped member has ended as much as one that ran,
          // unless a firing may launch it still, which the ledger of such members decides.
          if (launch.relaunch_ends && launch.relaunch_ends->keeps(name)) {
            launch.relaunch_ends->skipped_at_wave(name, *skipped);
          } else if (const auto found_launch = launch.launches->find(name);
                     found_launch != launch.launches->end()) {
            write_member_ended(found_launch->second.member_dir, *skipped, std::nullopt);
          }
          outcomes.insert_or_assign(name, std::move(*skipped));
        }
        // A scheduled member skipped gets no clock, and so launches nothing again.
        if (member_schedule(member) && launch.relaunch_ends) {
          launch.relaunch_ends->launcher_ended(name);
        }
        if (!is_background_member(*graph, name)) latch->release();
        continue;
      }
      const std::uint64_t delay = first_delay(member, graph->version);
      if (delay == 0) {
        launch_now.push_back(name);
        continue;
      }
      const auto launch_found = launch.launches->find(name);
      if (launch_found == launch.launches->end()) continue;
      RunnerDescription runner =
          describe_member_runner(launch_found->second.engine, launch_found->second.settings);
      runner.start_after = delay;
      emit_event(member_emitter(emitter, name, launch_found->second), EventKind::MemberStarted,
                 member_started_to_value(runner));
      start_clock(name, std::chrono::seconds(delay));
    }

    auto results = spawn_member_launches(
        launch_now, launch, emitter,
        [this](std::string_view member) { release_after_launch(*graph, *latch, member); },
        LaunchOrigin::Wave);
    for (const auto& result : results) {
      outcomes.insert_or_assign(result.member, outcome_for_record(result.outcome));
      if (is_settled(result.outcome)) {
        settled->add(result.member);
      } else {
        exit_flag = true;
      }
    }
    // A scheduled member launched with its wave has taken its first turn; only a harness member
    // needs a clock for the later ones. A judge member's turns are the turns of one conversation,
    // which its engine paces itself by holding between them until its schedule fires, and which
    // has ended by the time its launch delivers an outcome: a clock would start a second
    // conversation, not the next turn of the first.
    for (const auto& result : results) {
      const Member& member = graph->members.at(result.member);
      const auto* harness = std::get_if<BridlewickMember>(&member);
      if (harness != nullptr && harness->schedule) {
        start_clock(result.member, std::chrono::seconds(harness->schedule->every), result.outcome);
      } else if (member_schedule(member) && launch.relaunch_ends) {
        // A scheduled judge member launched with its wave has no clock to launch anything again.
        launch.relaunch_ends->launcher_ended(result.member);
      }
    }
  }
};

base::Json outcomes_value(const std::map<std::string, MemberOutcome>& outcomes) {
  base::Json members = base::Json::object();
  for (const auto& [name, outcome] : outcomes) members[name] = format_member_outcome(outcome);
  return members;
}

// A test build can hold the claim of the run directory where a slow disk would (the directory
// made, its owner file not yet in place) until a file appears: the variable the build names
// names it, and "<it>.held" appears once the claim is held there. Other builds have no such
// hold, nor the variable.
std::function<void()> claim_pause([[maybe_unused]] const EnvSnapshot& env) {
#ifdef TESSALOOM_TEST_HOLD_CLAIM_VAR
  const auto named = env.get(TESSALOOM_TEST_HOLD_CLAIM_VAR);
  if (!named) return {};
  return [release = std::filesystem::path(std::string(*named))] {
    std::filesystem::path held = release;
    held += ".held";
    (void)base::write_file_atomic(held, "held");
    // Bounded, so a test that never lets go cannot hold a run for good.
    for (int i = 0; i < 6000 && !std::filesystem::exists(release); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
#else
  return {};
#endif
}

// The run from its claim on: the run directory (its owner lock held until the run returns),
// the watchdog timeouts, and the run's emitter writing to events.jsonl and the output.
struct OpenedRun {
  RunId run_id;
  RunDirClaim claim;
  std::filesystem::path events_path;
  WatchdogTimeouts timeouts;
  EventEmitter emitter;
  std::shared_ptr<const EnvView> member_env;
};

// Claims the run directory, reads the member environment's timeouts, exports the graph's
// environment and opens the event stream; nothing of the run has been recorded yet.
AppResult<OpenedRun> open_run(const RunInputs& inputs, const EnvSnapshot& env,
                              const GraphConfig& graph, Filter filter,
                              std::unique_ptr<OutputWriter> output, const RecordedHook& named) {
  const RunId run_id = new_run_id(graph.name, std::chrono::system_clock::now());
  if (named) named(run_id.str());
  auto claim = BASE_TRY(claim_run_dir(inputs.runs_dir, run_id, claim_pause(env)));
  BASE_TRY_VOID(create_signals_dir(claim.run_dir));
  const auto events_path = claim.run_dir / "events.jsonl";

  const EnvView view = member_env_view(graph.env, env);
  auto timeouts = BASE_TRY(read_watchdog_timeouts(view));
  BASE_TRY_VOID(export_graph_env(graph.env, env));
  auto events_file = EventsFile::open(events_path);
  if (!events_file) {
    return std::unexpected(AppError::config(
        fmt::format("cannot create {}: {}", base::path_text(events_path), events_file.error())));
  }

  EventEmitter emitter = with_event_filter(
      new_event_emitter(run_id.str(), TeeWriter(std::move(*events_file), std::move(output))),
      std::move(filter));
  Labels run_labels;
  run_labels.run_id = run_id.str();
  for (const auto& [key, value] : inputs.labels) run_labels.set_extra(key, base::Json(value));
  return OpenedRun{run_id,
                   std::move(claim),
                   events_path,
                   timeouts,
                   scope_emitter_to_member(emitter, std::move(run_labels)),
                   std::make_shared<const EnvView>(view)};
}

// Writes every member's directory and configuration files and gives the members' launches.
AppResult<MemberLaunches> write_member_launches(const RunInputs& inputs, const LoadedGraph& loaded,
                                                const GraphConfig& graph, const OpenedRun& run,
                                                RefCache& cache) {
  std::set<std::string> relaunched;
  for (const auto& [name, member] : graph.members) {
    if (member_schedule(member)) relaunched.merge(member_dependents(graph, name));
  }
  MemberLaunches launches;
  for (const auto& [name, member] : graph.members) {
    auto member_dir = BASE_TRY(create_member_dir(run.claim.run_dir, name));
    MemberConfigRequest request;
    request.base_dir = loaded.base_dir;
    if (graph.personas) request.personas = base::path_text(*graph.personas);
    request.task = inputs.task;
    request.dir = inputs.dir;
    request.member_dir = member_dir;
    request.session = fmt::format("{}-{}", run.run_id.str(), name);
    request.harness_program = inputs.harness_program;
    request.version_4_or_later = graph.version >= 4;
    request.background = is_background_member(graph, name);
    auto configs = BASE_TRY(write_member_configs(member, request, cache));
    MemberLaunch launch = member_launch_from(member, request, std::move(configs));
    launch.env = run.member_env;
    launch.relaunched = relaunched.contains(name);
    launches.emplace(name, std::move(launch));
  }
  return launches;
}

// Ends the record of a run refused after it was first recorded: it gets its finish and the status
// the process ends with, so that it never lists as running. The refusal stays the run's error
// whether or not the record could be written.
AppError finish_refused_record(const std::filesystem::path& run_dir, Record& record,
                               AppError refusal) {
  record.finished_ms = unix_time_ms(std::chrono::system_clock::now());
  record.exit_code = refusal.exit_status();
  (void)write_run_record(run_dir, record);
  return refusal;
}

// Emits graph-started, makes the quiescence latch and runs the start waves in order; the
// members' clocks are left running.
void start_members(RunState& state, const RunInputs& inputs, const StartPlan& plan) {
  const GraphConfig& graph = *state.graph;
  base::Json started = base::Json::object();
  started["graph"] = inputs.graph;
  started["name"] = graph.name;
  started["dir"] = inputs.dir;
  emit_event(state.emitter, EventKind::GraphStarted, std::move(started));

  std::size_t holding = 0;
  for (const auto& [name, member] : graph.members) {
    if (!is_background_member(graph, name)) ++holding;
  }
  state.latch = new_quiescence_latch(holding, state.run_dir);
  state.scheduler = std::make_unique<RunScheduler>(state.run_dir, state.latch, state.launch,
                                                   state.launch.engines->open_inotify);
  for (const auto& wave : plan.waves) state.run_wave(wave);
}

// Waits for every clock to end, collects the outcomes they delivered and emits graph-settled;
// gives the run's exit code.
std::uint32_t settle_members(RunState& state, Channel<OutcomeMessage>::Receiver& receiver,
                             const SettledCodeRule& settled_code) {
  state.sender.reset();
  state.scheduler->finish();
  while (auto message = receiver.recv()) {
    state.outcomes.insert_or_assign(message->member, outcome_for_record(message->outcome));
    if (!is_settled(message->outcome)) state.exit_flag = true;
  }
  // A run whose events.jsonl lost events, or that lost a member's report, has failed to keep its
  // account, whatever its members did, and so has one whose events.jsonl refuses graph-settled
  // itself: the output's copy then states the failure, and the code is decided before anything
  // says it.
  const bool failed = state.exit_flag || events_file_failed(*state.emitter.sink) ||
                      state.emitter.sink->file_lost.load();
  std::uint32_t exit_code = 0;
  (void)emit_final_event(state.emitter, EventKind::GraphSettled, [&](bool file_lacks_it) {
    exit_code = failed || file_lacks_it ? 1 : 0;
    if (settled_code) exit_code = settled_code(exit_code);
    base::Json settled = base::Json::object();
    settled["exit_code"] = exit_code;
    settled["members"] = outcomes_value(state.outcomes);
    return settled;
  });
  flush_event_sink(*state.emitter.sink);
  return exit_code;
}

// Ends what the run's members left running (a server an agent started on purpose outlives its
// turn until now) as the driver ends what a turn leaves, and says each on standard error: nothing
// is ended without a word.
void end_members_leftovers(const std::filesystem::path& run_dir) {
  const EndedScratch ended = end_scratch_processes(run_dir, bridlewick::kLeftoverGrace);
  std::string text;
  for (const base::NamedProcess& process : ended.kept) {
    text += fmt::format(
        "tessaloom: the run's end left {} running: it is in a process group of the number a "
        "member's tool had, and nothing tells that group from a later one of the same number\n",
        base::named_processes_text({process}));
  }
  if (ended.found.empty()) {
    if (!text.empty()) (void)base::write_all(STDERR_FILENO, text);
    return;
  }
  const base::EndingOfNamed sorted = base::sort_by_ending(ended.found, ended.ended);
  for (const base::NamedProcess& process : sorted.ended) {
    text += fmt::format("tessaloom: the run's end stopped {}, which its members had left running\n",
                        base::named_processes_text({process}));
  }
  for (const base::NamedProcess& process : sorted.still_running) {
    text += fmt::format(
        "tessaloom: the run's end could not stop {}, which its members had left running; it still "
        "runs\n",
        base::named_processes_text({process}));
  }
  if (ended.ended.killed != 0) {
    text += fmt::format("tessaloom: {} of them had not ended {} ms after SIGTERM and {} killed\n",
                        ended.ended.killed, bridlewick::kLeftoverGrace.count(),
                        ended.ended.killed == 1 ? "was" : "were");
  }
  (void)base::write_all(STDERR_FILENO, text);
}

}  // namespace

AppResult<std::uint32_t> run_graph(const RunInputs& inputs, std::unique_ptr<OutputWriter> output,
                                   const EnvSnapshot& env, const RecordedHook& recorded,
                                   MemberEngines engines, const SettledCodeRule& settled_code,
                                   const RecordedHook& named) {
  RefCache cache;
  auto loaded = BASE_TRY(load_run_graph(inputs, env, cache));
  auto graph = std::make_shared<const GraphConfig>(std::move(loaded.graph));
  auto run =
      BASE_TRY(open_run(inputs, env, *graph, std::move(loaded.filter), std::move(output), named));
  const std::filesystem::path& run_dir = run.claim.run_dir;

  Record record;
  record.run_id = run.run_id;
  record.graph = inputs.graph;
  record.name = graph->name;
  record.started_ms = unix_time_ms(std::chrono::system_clock::now());
  record.schedules.emplace();
  for (const auto& [name, member] : graph->members) {
    record.declared_members.push_back(name);
    if (const auto& schedule = member_schedule(member)) {
      record.schedules->emplace(name, RecordedSchedule{schedule->every, schedule->resettable});
    }
  }
  record.events_path = base::path_text(run.events_path);
  BASE_TRY_VOID(write_run_record(run_dir, record));
  auto launches = write_member_launches(inputs, loaded, *graph, run, cache);
  if (launches) {
    record.refs = collect_resolved_refs(cache);
    if (auto second = write_run_record(run_dir, record); !second) {
      launches = std::unexpected(std::move(second.error()));
    }
  }
  if (!launches) {
    return std::unexpected(finish_refused_record(run_dir, record, std::move(launches.error())));
  }
  if (recorded) recorded(run.run_id.str());

  RunState state;
  state.graph = graph;
  state.run_dir = run_dir;
  state.emitter = std::move(run.emitter);
  auto shared_launches = std::make_shared<const MemberLaunches>(std::move(*launches));
  state.launch.launches = shared_launches;
  state.launch.run_locks = std::make_shared<MemberRunLocks>(*shared_launches);
  state.launch.relaunch_ends = std::make_shared<RelaunchEnds>(*graph, *shared_launches);
  state.launch.timeouts = run.timeouts;
  state.launch.start_thread = engines.start_thread;
  state.launch.engines = std::make_shared<const MemberEngines>(std::move(engines));
  auto [sender, receiver] = Channel<OutcomeMessage>::open();
  state.sender = std::move(sender);
  start_members(state, inputs, loaded.plan);
  const std::uint32_t exit_code = settle_members(state, receiver, settled_code);
  for (const auto& engine : {state.launch.engines->harness, state.launch.engines->judge}) {
    if (engine) engine->run_settled();
  }

  record.finished_ms = unix_time_ms(std::chrono::system_clock::now());
  record.exit_code = static_cast<std::int32_t>(exit_code);
  record.members = state.outcomes;
  auto recorded_end = write_run_record(run_dir, record);
  // What the members left running is stopped however the record fared: a run that could not
  // record its end has ended all the same, and fails in the write's own words.
  end_members_leftovers(run_dir);
  if (!recorded_end) return std::unexpected(std::move(recorded_end.error()));
  return exit_code;
}

}  // namespace tessaloom
