#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/event/filter.hpp"
#include "app/graph/graph_config.hpp"
#include "app/graph/graph_overrides.hpp"
#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"

namespace tessaloom {

struct RefCache;

// The task `validate` hands to members that have none of their own; nothing is ever run with it.
inline constexpr std::string_view kValidateTask = "validate: no task is run";

// A graph as resolved, read, overridden, typed and validated, before it is planned or anything
// is written for it; `base_dir` is the folder its reference resolved in, when it has one.
struct ReadGraph {
  GraphConfig graph;
  std::optional<std::string> base_dir;
};

// The steps every load of a graph shares: resolves `reference` through `cache`, reads its YAML,
// resolves the background members (unless `skip_background`), applies the overrides, types the
// document and validates it. Errors name the reference.
AppResult<ReadGraph> read_graph(RefCache& cache, std::string_view reference,
                                std::span<const SetOverride> overrides, bool skip_background,
                                const EnvSnapshot& env);

// What a run adds to the checks of its graph: its `--label` pairs, in order (none for `validate`,
// which checks the graph for a run with any labels), and its `--event-filter`, which replaces the
// graph's `events.filter`.
struct RunAdditions {
  std::optional<std::vector<std::pair<std::string, std::string>>> labels;
  std::optional<Filter> event_filter;
};

// Reads the watchdog timeouts the run will read (the graph's `env` over the environment). Then
// composes every member's configuration files as a run does, in the scratch directory
// "tessaloom-validate-<pid>" (removed again however the check ends), and checks what the members'
// engines will read when they start, so that a mistake costs no member's turn: each worker
// configuration loaded as the harness driver will load it, each judge configuration validated as
// the judging layer will, each command judge's program looked up. Then every matcher of the
// filter the run uses must be able to match some event of it. A member's refusal names it. Reads
// nothing that depends on where the run will stand.
AppResult<void> check_graph_members(const GraphConfig& graph,
                                    const std::optional<std::string>& base_dir,
                                    const EnvSnapshot& env, const std::optional<std::string>& task,
                                    RefCache& cache, const RunAdditions& run);

// Reads, overrides, types, validates and plans the graph that `reference` names, then checks its
// members with `check_graph_members`. Prints nothing.
AppResult<GraphConfig> load_graph(std::string_view reference,
                                  std::span<const SetOverride> overrides, bool skip_background,
                                  const EnvSnapshot& env, const std::optional<std::string>& task,
                                  const RunAdditions& run = {});

// "member {quoted name}: {the inner error's full text}".
AppError wrap_member_error(std::string_view member, AppError inner);

}  // namespace tessaloom
