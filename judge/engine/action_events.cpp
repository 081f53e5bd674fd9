// Tool events to and from the driver's streamed events.
#include "judge/engine/action_events.hpp"

namespace vantorel {

// Copies the shared fields between the driver's streamed event and the transcript's tool event,
// one function for each direction. Filtering by kind happens on the way in, before a ToolEvent is
// built.
std::optional<ToolEvent> tool_event_from_action(const bridlewick::ActionEvent& event) {
  if (event.kind != "tool_call" && event.kind != "tool_result") return std::nullopt;
  return ToolEvent{event.kind,   event.name,  event.input,
                   event.output, event.index, event.tool_call_id};
}

// The kind is copied unchecked, so an event made by tool_event_from_action comes back with the
// same six fields.
bridlewick::ActionEvent action_event_from_tool_event(const ToolEvent& event) {
  bridlewick::ActionEvent action;
  action.kind = event.kind;
  action.name = event.name;
  action.input = event.input;
  action.output = event.output;
  action.index = event.index;
  action.tool_call_id = event.tool_call_id;
  return action;
}

}  // namespace vantorel
