/*
 * Runs a graph in this process and streams its events to standard output. resolve_run_inputs turns
 * the raw arguments and environment into a RunInputs, stopping at the first bad one, and
 * run_streamed picks the output form and hands both to run_graph.
 */
#include "app/verbs/run.hpp"

#include <unistd.h>

#include "app/event/event_filter_arg.hpp"
#include "app/event/output_writer.hpp"
#include "app/event/text_renderer.hpp"
#include "app/paths/program_paths.hpp"
#include "app/paths/task_text.hpp"

namespace tessaloom {

AppResult<RunInputs> resolve_run_inputs(const RunArgs& args, const EnvSnapshot& env) {
  RunInputs inputs;
  inputs.graph = args.graph;
  auto task = read_task_text(args.task, args.task_file);
  if (!task) return std::unexpected(std::move(task.error()));
  inputs.task = std::move(*task);
  auto filter = parse_event_filter_arg(args.event_filter);
  if (!filter) return std::unexpected(std::move(filter.error()));
  inputs.event_filter = std::move(*filter);
  inputs.dir = args.dir ? args.dir->string() : std::string(".");
  // Labels, like the overrides below, keep their command-line order, and repeated ones are passed
  // on rather than merged here.
  for (const auto& text : args.label) {
    auto label = parse_label_override(text);
    if (!label) return std::unexpected(std::move(label.error()));
    inputs.labels.emplace_back(std::move(label->key), std::move(label->value));
  }
  for (const auto& text : args.set) {
    auto set = parse_set_override(text);
    if (!set) return std::unexpected(std::move(set.error()));
    inputs.sets.push_back(std::move(*set));
  }
  inputs.runs_dir = resolve_runs_dir(env);
  inputs.harness_program = resolve_harness_program(env);
  return inputs;
}

AppResult<std::uint32_t> run_streamed(const RunArgs& args, const EnvSnapshot& env) {
  auto inputs = resolve_run_inputs(args, env);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  std::unique_ptr<OutputWriter> output = std::make_unique<FdOutputWriter>(STDOUT_FILENO);
  // The text renderer takes ownership of the descriptor writer and wraps it; any other format uses
  // that writer directly.
  if (args.output == RenderFormat::Text) output = std::make_unique<TextRenderer>(std::move(output));
  // The callback is empty because this command has nothing to do with the string it receives.
  return run_graph(*inputs, std::move(output), env, [](const std::string&) {});
}

}  // namespace tessaloom
