#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/graph/graph_config.hpp"
#include "base/json/json_fwd.hpp"
#include "base/record/record_error.hpp"
#include "base/record/record_keys.hpp"
#include "base/record/value_ref.hpp"

namespace tessaloom {

// The judges of a two-party member: one side alone, or a sequence of sides in document order.
std::expected<std::vector<JudgeSide>, std::string> read_judge_sides(const base::Json& value);

// One judge; its shape is chosen from the keys it holds.
std::expected<JudgeSide, std::string> parse_judge_value(const base::Json& value);

// Readers of the nested member records, for the member key tables.
base::RecordResult<AgentSide> read_agent_side(const base::ValueRef& v);
base::RecordResult<std::optional<Schedule>> read_optional_schedule(const base::ValueRef& v);
base::RecordResult<std::vector<PreTurn>> read_pre_turns(const base::ValueRef& v);
base::RecordResult<SettingsMap> read_settings_map(const base::ValueRef& v);
base::RecordResult<std::vector<JudgeSide>> read_judge_field(const base::ValueRef& v);

// The keys of the nested member records (agent side, schedule, pre-turn command, the three judge
// shapes), from their tables.
std::vector<base::RecordKeys> member_side_record_keys();

}  // namespace tessaloom
