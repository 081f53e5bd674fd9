/*
 * Replays what claude printed before and after a stop, chosen by the step the turn had reached.
 * claude_stream_at cuts a recording to the lines printed up to that step, and claude_stopped_at
 * gives the lines that followed the acknowledged interrupt. Both read their fixtures through
 * recorded_lines, so the line positions used here count from the first line after the source line.
 */
#include "driver/testing/turn_steps.hpp"

#include "driver/testing/recordings.hpp"

namespace bridlewick::testing {
namespace {

// Indexed by the enum's value, so the names must stay in the order of TurnStep, and a new step
// needs its name at the same place.
constexpr std::string_view kStepNames[] = {"Spawned",        "Starting",     "ServerComingUp",
                                           "SessionOpening", "PromptPosted", "FirstWords",
                                           "ToolEvents",     "SecondStep",   "Answered"};

// The caller must ask for no more lines than there are, since the end iterator is not checked.
std::vector<std::string> first_lines(const std::vector<std::string>& lines, std::size_t count) {
  return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Every line after the one that holds `part`.
std::vector<std::string> lines_after(const std::vector<std::string>& lines, std::string_view part) {
  // The first match decides. A match on the last line, or none at all, gives an empty list.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) {
      return {lines.begin() + static_cast<std::ptrdiff_t>(i + 1), lines.end()};
    }
  }
  return {};
}

}  // namespace

std::string_view turn_step_name(TurnStep step) {
  return kStepNames[static_cast<std::size_t>(step)];
}

std::vector<std::string> claude_stream_at(TurnStep step) {
  // init, its first words, the Bash call, the call's result; then (after the stop) the rest.
  const std::vector<std::string> stopped =
      recorded_lines("claude-code/stream-json-interrupted-second-step.jsonl");
  switch (step) {
    case TurnStep::Spawned:
      return {};
    case TurnStep::Starting:
      // The counts rely on the recording's order: cutting at 3 keeps init, the first words and the
      // Bash call, and 4 adds the call's result. A new recording with other lines in front would
      // shift each step.
      return first_lines(stopped, 1);
    case TurnStep::FirstWords:
      return first_lines(stopped, 2);
    case TurnStep::ToolEvents:
      return first_lines(stopped, 3);
    case TurnStep::SecondStep:
      return first_lines(stopped, 4);
    default:
      return recorded_lines("claude-code/stream-json-answered.jsonl");
  }
}

std::vector<std::string> claude_stopped_at(TurnStep step) {
  // This text marks the line where claude acknowledged the interrupt. What came before it belongs
  // to claude_stream_at, so lines_after drops it together with the acknowledgement.
  const std::string_view acknowledged = R"("type":"control_response")";
  switch (step) {
    case TurnStep::FirstWords:
      return lines_after(recorded_lines("claude-code/stream-json-interrupted-mid-answer.jsonl"),
                         acknowledged);
    case TurnStep::SecondStep:
      return lines_after(recorded_lines("claude-code/stream-json-interrupted-second-step.jsonl"),
                         acknowledged);
    case TurnStep::Answered:
      // Once it has answered no turn runs: claude acknowledges the interrupt and says no more.
      return lines_after(recorded_lines("claude-code/stream-json-interrupted-after-result.jsonl"),
                         acknowledged);
    default:
      // As claude 2.1.328 printed them (cut to the members read) for an interrupt before it had
      // said anything.
      return {
          R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]},"parent_tool_use_id":null,"session_id":"5ecc1cba-f4de-4c3c-97a6-765595f31a07"})",
          R"({"duration_api_ms":0,"stop_reason":null,"session_id":"5ecc1cba-f4de-4c3c-97a6-765595f31a07","total_cost_usd":0,"usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0},"modelUsage":{},"permission_denials":[],"terminal_reason":"aborted_streaming","is_error":true,"num_turns":2,"subtype":"error_during_execution","errors":["[ede_diagnostic] result_type=user last_content_type=n/a stop_reason=null"],"type":"result","duration_ms":894})"};
  }
}

}  // namespace bridlewick::testing
