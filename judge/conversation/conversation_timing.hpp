// Where a conversation's time went, from its provider's turn records, and the history names its
// turns use.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "judge/conversation/conversation_state.hpp"
#include "judge/engine/history_scope.hpp"

namespace vantorel {

// Times and usage of one side's records: `model_ms` and `tool_ms` summed when every record
// reports them, the first reported time to first token, usage counters summed when every record
// reports them, distinct session ids in first-seen order.
SideTiming side_timing(std::span<const TurnRecord> records);

// The timing at this moment: wall time since the loop started (0 before), both sides, the
// orchestration time left over, and per-turn entries; absent when the provider has no records.
std::optional<ConversationTiming> conversation_timing(const ConversationState& state);

// The history file of every worker-side record that names one, in record order.
std::vector<std::string> worker_history_files(const Provider& provider);

}  // namespace vantorel
