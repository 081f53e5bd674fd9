#pragma once

#include <string>
#include <vector>

#include "judge/engine/transcript.hpp"

namespace vantorel {

// A tool event as one short line: its name (else its kind), and its input as compact JSON in
// parentheses, cut to 200 characters and "…" when longer.
std::string render_tool_event(const ToolEvent& event);

// The messages as "User: ...", "Assistant: ..." or "System: ..." joined by line feeds; with tool
// lines, each message's tool events follow its content as "\n  [tool] " lines.
std::string render_transcript(const std::vector<TranscriptMessage>& messages, bool with_tool_lines);

}  // namespace vantorel
