#pragma once

#include <optional>
#include <string_view>

#include "driver/domain/adapters/output/final_text.hpp"
#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"

namespace bridlewick {

// What a finished turn's output says, read in one walk: the same values as the separate
// readers give (`extract_final_text`, `extract_usage`, `extract_session_id`,
// `collect_action_events`), at a third of the parsing for line output.
struct TurnOutputReading {
  std::optional<FinalText> final_text;
  std::optional<UsageReading> usage;
  std::optional<std::string> session_id;
  std::optional<CollectedEvents> events;
};

TurnOutputReading read_turn_output(std::string_view stdout_text, OutputFormat format);

}  // namespace bridlewick
