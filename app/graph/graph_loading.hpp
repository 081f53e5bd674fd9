#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// Reads, overrides, types, validates and plans the graph that `reference` names, then composes
// every member's configuration files in the scratch directory "tessaloom-validate-<pid>", which
// is removed again however the load ends. Prints nothing.
AppResult<GraphConfig> load_graph(std::string_view reference,
                                  std::span<const SetOverride> overrides, bool skip_background,
                                  const EnvSnapshot& env, const std::optional<std::string>& task);

// "member {quoted name}: {the inner error's full text}".
AppError wrap_member_error(std::string_view member, AppError inner);

}  // namespace tessaloom
