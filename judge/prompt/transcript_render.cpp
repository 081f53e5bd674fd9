// The transcript as prompts show it: role labels, contents unchanged, abbreviated tool lines.

#include "judge/prompt/transcript_render.hpp"

#include <array>

#include "base/text/utf8.hpp"

namespace vantorel {
namespace {

// Counted in characters by `utf8_first_chars`, not in bytes, so non-ASCII input may take more than
// 200 bytes.
constexpr std::size_t kToolInputChars = 200;

// The label is picked by the enumerator's number, so the array must follow the order of
// `MessageRole`; a value above 2 would index past its end.
std::string_view role_label(MessageRole role) {
  static constexpr std::array<std::string_view, 3> kLabels = {"User", "Assistant", "System"};
  return kLabels[static_cast<std::size_t>(role)];
}

}  // namespace

std::string render_tool_event(const ToolEvent& event) {
  std::string out = event.name ? *event.name : event.kind;
  if (!event.input) return out;
  const std::string json = base::to_compact_json(*event.input);
  const std::string_view shown = base::utf8_first_chars(json, kToolInputChars);
  out += "(";
  out += shown;
  // `shown` is a prefix of `json`, so fewer bytes means something was cut; input of exactly 200
  // characters gets no "…".
  if (shown.size() < json.size()) out += "…";
  out += ")";
  return out;
}

std::string render_transcript(const std::vector<TranscriptMessage>& messages,
                              bool with_tool_lines) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const TranscriptMessage& message = messages[i];
    // The line feed goes before every message but the first, so the text never ends in a
    // separator.
    if (i > 0) out += "\n";
    out += role_label(message.role);
    out += ": ";
    out += message.content;
    if (!with_tool_lines) continue;
    for (const ToolEvent& event : message.events) {
      out += "\n  [tool] ";
      out += render_tool_event(event);
    }
  }
  return out;
}

}  // namespace vantorel
