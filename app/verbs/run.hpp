#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/program/app_error.hpp"
#include "app/cli/render_format.hpp"
#include "app/cli/verb.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/run/run_graph.hpp"

namespace tessaloom {

// `run GRAPH [--task TASK] [--task-file F] [--dir D] [--label k=v]... [--set P=V]...
// [--event-filter SPEC] [--output json|text] [--detach]`. Texts are valid UTF-8 (the parser
// refuses anything else); paths hold the bytes as given.
struct RunArgs {
  std::string graph;
  std::optional<std::string> task;
  std::optional<std::filesystem::path> task_file;
  std::optional<std::filesystem::path> dir;
  std::vector<std::string> label;  // command-line order
  std::vector<std::string> set;    // command-line order
  std::optional<std::string> event_filter;
  RenderFormat output = RenderFormat::Json;
  bool detach = false;

  bool operator==(const RunArgs&) const = default;
};

base::cmdline::CommandSpec define_run(base::cmdline::CommandSpec command);
ReadResult<RunArgs> read_run_args(const base::cmdline::Matches& matches);

// The `run` verb: detached (run_detached) or streamed in this process (run_streamed).
VerbResult run_verb(const RunArgs& args, const VerbContext& context);

// Steps shared by both forms of `run`, in this order: the task text, the event filter, the
// working directory, the labels, the set overrides (labels are checked first), the run store and
// the harness program. The first failure is returned unchanged.
AppResult<RunInputs> resolve_run_inputs(const RunArgs& args, const EnvSnapshot& env);

// `run` without --detach: runs the graph in this process, streaming its events to standard
// output as NDJSON or, with `--output text`, as rendered text; gives the run's exit code.
AppResult<std::uint32_t> run_streamed(const RunArgs& args, const EnvSnapshot& env);

}  // namespace tessaloom
