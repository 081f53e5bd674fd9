// The `run` verb: its arguments, the inputs both forms of it resolve from them, and the form
// that runs the graph in this process.
#include "app/verbs/run.hpp"

#include <signal.h>
#include <unistd.h>

#include "app/event/event_filter_arg.hpp"
#include "app/event/output_writer.hpp"
#include "app/event/text_renderer.hpp"
#include "app/harness/harness_engine.hpp"
#include "app/judge_member/judge_member_engine.hpp"
#include "app/paths/program_paths.hpp"
#include "app/program/libcrypto_check.hpp"
#include "app/run/termination_watch.hpp"
#include "app/verbs/detach.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"
#include "base/error/try.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

// The engines of this build: a harness member runs through the driver, a judge member through
// the judging engine. Chosen here, where the run starts, so that the run coordinator knows the
// engines only by their interface.
MemberEngines built_member_engines() {
  MemberEngines engines;
  engines.harness = std::make_shared<HarnessMemberEngine>();
  engines.judge = std::make_shared<JudgeMemberEngine>();
  return engines;
}

}  // namespace

using base::cmdline::CommandSpec;
using base::cmdline::flag;
using base::cmdline::Matches;
using base::cmdline::option;
using base::cmdline::positional;

CommandSpec define_run(CommandSpec command) {
  return std::move(command)
      .arg(positional("graph", "GRAPH", "The graph config, by path or URL").is_required())
      .arg(option("task", "task", "TASK", "The task prose to give every member that takes one"))
      .arg(option("task_file", "task-file", "TASK_FILE", "Read the task prose from a file instead")
               .path())
      .arg(option("dir", "dir", "DIR", "The directory to run in").path())
      .arg(option("label", "label", "k=v",
                  "Stamp an extra label on every event, as `k=v`. Repeatable")
               .is_repeatable())
      .arg(option("set", "set", "PATH=VALUE",
                  "Override one config field, as `members.worker.agent.model=NAME`. Repeatable")
               .is_repeatable())
      .arg(option("event_filter", "event-filter", "SPEC",
                  "Keep only the events a filter admits, as a file path or inline JSON. Wins over "
                  "the graph's own `events.filter`"))
      .arg(option("output", "output", "OUTPUT",
                  "How to render the events. `text` is a deterministic rendering of the same "
                  "events, never separate content")
               .one_of(render_format_possible_values(RenderedOutput::Events))
               .defaults_to(render_format_default_text(RenderFormat::Json)))
      .arg(flag("detach", "detach",
                "Print `{run_id, events_path, pid}` and exit 0 instead of streaming"));
}

ReadResult<RunArgs> read_run_args(const Matches& matches) {
  RunArgs args;
  auto graph = BASE_TRY(read_required_text(matches, "graph"));
  args.graph = std::move(graph);
  args.task = read_optional_text(matches, "task");
  args.task_file = read_optional_path(matches, "task_file");
  args.dir = read_optional_path(matches, "dir");
  args.label = matches.get_many("label");
  args.set = matches.get_many("set");
  args.event_filter = read_optional_text(matches, "event_filter");
  const auto output_text = matches.get_one("output");
  if (!output_text) return std::unexpected(missing_argument("output"));
  const auto output = parse_render_format(*output_text);
  if (!output) return std::unexpected(missing_argument("output"));
  args.output = *output;
  args.detach = matches.get_flag("detach");
  return args;
}

VerbResult run_verb(const RunArgs& args, const VerbContext& context) {
  // Before the graph is read (its documents' digests are recorded) and any member starts.
  BASE_TRY_VOID(require_libcrypto("run"));
  if (args.detach) return run_detached(args, context.env, context.out, context.err);
  return run_streamed(args, context.env);
}

AppResult<RunInputs> resolve_run_inputs(const RunArgs& args, const EnvSnapshot& env) {
  RunInputs inputs;
  inputs.graph = args.graph;
  auto task = BASE_TRY(read_task_text(args.task, args.task_file));
  inputs.task = std::move(task);
  auto filter = BASE_TRY(parse_event_filter_arg(args.event_filter));
  inputs.event_filter = std::move(filter);
  inputs.dir = args.dir ? args.dir->string() : std::string(".");
  for (const auto& text : args.label) {
    auto label = BASE_TRY(parse_label_override(text));
    inputs.labels.emplace_back(std::move(label.key), std::move(label.value));
  }
  for (const auto& text : args.set) {
    auto set = BASE_TRY(parse_set_override(text));
    inputs.sets.push_back(std::move(set));
  }
  inputs.runs_dir = resolve_runs_dir(env);
  inputs.harness_program = resolve_harness_program(env);
  return inputs;
}

namespace {

// A test build can have the run stop itself (SIGSTOP) before it tells its id, as a run stalled
// in its set-up would hold there: the variable the build names asks for it. Other builds have no
// such hold, nor the variable.
void hold_before_telling([[maybe_unused]] const EnvSnapshot& env) {
#ifdef TESSALOOM_TEST_STOP_BEFORE_ID_VAR
  if (env.get(TESSALOOM_TEST_STOP_BEFORE_ID_VAR)) (void)::raise(SIGSTOP);
#endif
}

}  // namespace

AppResult<std::uint32_t> run_streamed(const RunArgs& args, const EnvSnapshot& given_env) {
  // A detached run tells its starter its id the moment it has one, through a pipe that neither
  // the run's members nor their tools inherit, nor its name.
  EnvSnapshot env = given_env;
  auto id_pipe = take_detach_id_pipe(env);
  auto inputs = BASE_TRY(resolve_run_inputs(args, env));
  std::unique_ptr<OutputWriter> output = std::make_unique<FdOutputWriter>(STDOUT_FILENO);
  if (args.output == RenderFormat::Text) output = std::make_unique<TextRenderer>(std::move(output));
  // Ctrl-C or a SIGTERM (the way a detached run is ended) stops the run's members rather than
  // leaving their process trees running behind this process.
  const auto watch = BASE_TRY(TerminationWatch::start());
  const auto runs_dir = inputs.runs_dir;
  // A run ended by a signal states the status the process ends with (128 plus its number) in
  // graph-settled and in its record, as `history` then shows it.
  return run_graph(
      inputs, std::move(output), env,
      [&watch, &runs_dir](const std::string& run_id) {
        watch->attach(runs_dir / run_id, RunId{run_id});
      },
      built_member_engines(), [&watch](std::uint32_t code) { return watch->settle(code); },
      [&watch, &id_pipe, &env](const std::string& run_id) {
        watch->run_coming();
        hold_before_telling(env);
        if (id_pipe) tell_run_id(*id_pipe, run_id);
      });
}

}  // namespace tessaloom
