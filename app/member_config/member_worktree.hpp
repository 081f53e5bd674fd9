#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/graph/graph_config.hpp"
#include "app/program/app_error.hpp"

namespace tessaloom {

// The member's working directory: the run's directory (`--dir`, else "."), or the member's `dir`
// joined onto it and made absolute.
std::filesystem::path resolve_worktree(const std::optional<std::filesystem::path>& dir,
                                       const std::string& run_dir);

// Refuses a run whose members could not work where they are sent, before anything of the run
// exists: the run's directory first, then each member's `dir` joined onto it, in name order. Each
// must be a directory that exists and can be searched. The first that is not gives
// "`--dir`: ..." or "member {quoted name}: ...", then "working directory {given} (resolved
// {absolute}) cannot be used: {cause}", both directories quoted.
AppResult<void> check_worktrees(const GraphConfig& graph, const std::string& run_dir);

}  // namespace tessaloom
