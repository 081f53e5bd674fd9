// The two conversions between a driver's streamed events and a conversation's tool events.
#pragma once

#include <optional>

#include "driver/domain/turn/action_event.hpp"
#include "judge/engine/transcript.hpp"

namespace vantorel {

// The conversation tool event of a "tool_call" or "tool_result" event; none for other kinds.
std::optional<ToolEvent> tool_event_from_action(const bridlewick::ActionEvent& event);

// The driver event of a tool event: what the two share, timing fields left absent.
bridlewick::ActionEvent action_event_from_tool_event(const ToolEvent& event);

}  // namespace vantorel
