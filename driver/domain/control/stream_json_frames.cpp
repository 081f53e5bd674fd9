// Stream-json frames of the claude-style control mechanism.
#include "driver/domain/control/stream_json_frames.hpp"

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/utf8.hpp"

namespace bridlewick {

// Builds the lines a controlled turn sends to its child and recognises the line that ends the
// turn. Every function tests the mechanism first and answers none or false for any but
// ClaudeControlRequest. They share no state, so the caller supplies the count that tells one
// interrupt request from the next.
std::optional<std::string> build_user_message_frame(ControlMechanism mechanism,
                                                    std::string_view text) {
  if (mechanism != ControlMechanism::ClaudeControlRequest) return std::nullopt;
  std::string out = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":)";
  // The writer adds the quotes and escapes line feeds, so a prompt of several lines still makes
  // one frame.
  base::append_json_string(out, text);
  out += "}]}}\n";
  return out;
}

std::optional<std::string> build_interrupt_request_frame(ControlMechanism mechanism,
                                                         std::uint64_t count) {
  if (mechanism != ControlMechanism::ClaudeControlRequest) return std::nullopt;
  return fmt::format(
      R"({{"type":"control_request","request_id":"bwk-control-{}","request":{{"subtype":"interrupt"}}}})"
      "\n",
      count);
}

bool is_turn_result_line(ControlMechanism mechanism, std::string_view line) {
  if (mechanism != ControlMechanism::ClaudeControlRequest) return false;
  const std::string_view text = base::trim_white_space(line);
  // Lines that cannot be an object are dropped before the costlier parse.
  if (text.empty() || text.front() != '{') return false;
  auto value = base::parse_json(text);
  if (!value || !value->is_object()) return false;
  auto type = value->find("type");
  return type != value->end() && type->is_string() &&
         type->get_ref<const std::string&>() == "result";
}

}  // namespace bridlewick
