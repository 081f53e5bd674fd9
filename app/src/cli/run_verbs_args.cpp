// The arguments of run, validate, trigger and reset-timer.
#include "app/cli/verb_args.hpp"

namespace tessaloom {

using base::cmdline::CommandSpec;
using base::cmdline::flag;
using base::cmdline::Matches;
using base::cmdline::option;
using base::cmdline::positional;

// The first string of each argument is its id, which read_run_args looks up, and the second is the
// spelling on the command line: `--task-file` is read back as `task_file`. The order of the calls
// is the order of the help text. Output defaults to JSON here, whereas the sweep report defaults
// to text.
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
               .one_of(render_format_possible_values())
               .defaults_to(render_format_default_text(RenderFormat::Json)))
      .arg(flag("detach", "detach",
                "Print `{run_id, events_path, pid}` and exit 0 instead of streaming"));
}

CommandSpec define_validate(CommandSpec command) {
  return std::move(command).arg(
      positional("graph", "GRAPH", "The graph config, by path or URL").is_required());
}

// Shared by trigger and reset-timer, which both address one member of one run. A change here
// alters both command lines, and read_member_args has to follow it.
CommandSpec define_member(CommandSpec command) {
  return std::move(command)
      .arg(positional("run", "RUN", "The run").is_required())
      .arg(positional("member", "MEMBER", "The member within it").is_required());
}

// Copies the matches into the record without opening any file or interpreting the graph reference.
// The first argument that cannot be read ends the work with its error.
ReadResult<RunArgs> read_run_args(const Matches& matches) {
  RunArgs args;
  auto graph = read_required_text(matches, "graph");
  if (!graph) return std::unexpected(graph.error());
  args.graph = std::move(*graph);
  args.task = read_optional_text(matches, "task");
  args.task_file = read_optional_path(matches, "task_file");
  args.dir = read_optional_path(matches, "dir");
  // Repeated options are collected as raw texts: `--label a=1 --label b=2` gives the entries `a=1`
  // and `b=2`. They are not split at the equals sign here, and the same holds for `--set`.
  args.label = matches.get_many("label");
  args.set = matches.get_many("set");
  args.event_filter = read_optional_text(matches, "event_filter");
  const auto output_text = matches.get_one("output");
  if (!output_text) return std::unexpected(missing_argument("output"));
  // The text becomes the enum value here. A name that does not parse is reported with the same
  // missing-argument error as an absent one, so both paths leave `args.output` unset and return.
  const auto output = parse_render_format(*output_text);
  if (!output) return std::unexpected(missing_argument("output"));
  args.output = *output;
  args.detach = matches.get_flag("detach");
  return args;
}

ReadResult<ValidateArgs> read_validate_args(const Matches& matches) {
  auto graph = read_required_text(matches, "graph");
  if (!graph) return std::unexpected(graph.error());
  return ValidateArgs{std::move(*graph)};
}

// Both values are required, and the run is checked first, so when both are missing the error is
// about the run.
ReadResult<MemberArgs> read_member_args(const Matches& matches) {
  auto run = read_required_text(matches, "run");
  if (!run) return std::unexpected(run.error());
  auto member = read_required_text(matches, "member");
  if (!member) return std::unexpected(member.error());
  return MemberArgs{std::move(*run), std::move(*member)};
}

}  // namespace tessaloom
