#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/event/filter.hpp"
#include "app/event/output_writer.hpp"
#include "app/graph/graph_overrides.hpp"
#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/run/member_engine.hpp"

namespace tessaloom {

// What the dispatcher resolved for one run; read-only for the coordinator.
struct RunInputs {
  std::string graph;                                        // the reference as given
  std::string dir = ".";                                    // --dir, else "."
  std::vector<std::pair<std::string, std::string>> labels;  // --label pairs, checked, in order
  std::vector<SetOverride> sets;                            // --set overrides, split, in order
  std::filesystem::path runs_dir;
  std::string harness_program;
  std::optional<std::string> task;
  std::optional<Filter> event_filter;
};

// Called once with the run id: right after the run record was written for the second time (the
// recorded hook), or as soon as the id is made, before anything of the run exists on disk (the
// named hook).
using RecordedHook = std::function<void(const std::string& run_id)>;

// Called as the run settles, before graph-settled, with the exit code the run's own ending makes
// (0 or 1); gives the code the process will end with (a signal's, say). graph-settled, the record
// and run_graph's result all state what it gives. Called a second time, with 1, only when
// events.jsonl refuses graph-settled's own line: the rule may then raise its 0 to 1.
using SettledCodeRule = std::function<std::uint32_t(std::uint32_t code)>;

// Runs a graph from loading it to its settlement: claims the run directory, records the run,
// writes the members' configuration files, starts the members wave by wave and by their clocks,
// collects every outcome and gives the exit code: 1 when any member ran and did not settle, or
// when events.jsonl could not take every event; else 0; then as `settled_code` makes it. Every
// event goes to events.jsonl and then to `output`. Returns only after every clock thread has
// ended.
AppResult<std::uint32_t> run_graph(const RunInputs& inputs, std::unique_ptr<OutputWriter> output,
                                   const EnvSnapshot& env, const RecordedHook& recorded,
                                   MemberEngines engines, const SettledCodeRule& settled_code = {},
                                   const RecordedHook& named = {});

}  // namespace tessaloom
