#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/graph/graph_config.hpp"
#include "app/program/app_error.hpp"

namespace tessaloom {

// Whether a typed graph means something a run can carry out; the first failure, in a fixed
// order, is the error.
AppResult<void> validate_graph(const GraphConfig& graph);

AppResult<void> check_schedule(std::string_view member, const Schedule& schedule,
                               std::uint32_t version);
AppResult<void> check_pre_turn(std::string_view member, const std::vector<PreTurn>& pre_turn,
                               std::uint32_t version);
AppResult<void> check_judge_entries(std::string_view member, const std::vector<JudgeSide>& judges);
AppResult<void> check_member_dir(std::string_view member,
                                 const std::optional<std::filesystem::path>& dir);

// The first key of `settings` (in its own order) that is one of `reserved`.
std::optional<std::string> find_reserved_key(const SettingsMap& settings,
                                             std::span<const std::string_view> reserved);

// Nothing when the argument list has a program and no NUL anywhere; else the objection, which
// the caller puts its own context in front of.
std::optional<std::string> check_argv_no_nul(std::span<const std::string> argv);

// A MEMBER argument of the command line, which becomes a path under the run directory.
AppResult<std::string> check_member_name(std::string_view name);

// Letters, digits, '-' and '_', at least one.
bool is_valid_member_name(std::string_view name);

}  // namespace tessaloom
