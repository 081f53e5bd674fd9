#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_writer.hpp"
#include "base/json/json.hpp"

namespace vantorel {

// One tool event of a conversation message, as providers report them in reply order.
struct ToolEvent {
  std::string kind;
  std::optional<std::string> name;
  std::optional<base::Json> input;
  std::optional<std::string> output;
  std::uint64_t index = 0;
  std::optional<std::string> tool_call_id;

  bool operator==(const ToolEvent&) const = default;
};

enum class MessageRole { user, assistant, system };

// One message of a conversation as the engine keeps it.
struct TranscriptMessage {
  MessageRole role = MessageRole::user;
  std::string content;
  std::vector<ToolEvent> events;

  bool operator==(const TranscriptMessage&) const = default;
};

}  // namespace vantorel
