#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"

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

// The role as requests, reports and events write it.
inline std::string_view message_role_word(MessageRole role) {
  switch (role) {
    case MessageRole::user:
      return "user";
    case MessageRole::assistant:
      return "assistant";
    case MessageRole::system:
      return "system";
  }
  return "system";
}

// One message of a conversation as the engine keeps it.
struct TranscriptMessage {
  MessageRole role = MessageRole::user;
  std::string content;
  std::vector<ToolEvent> events;

  bool operator==(const TranscriptMessage&) const = default;
};

// How many of the messages are the assistant's: the turns a conversation has taken.
std::uint64_t assistant_count(const std::vector<TranscriptMessage>& transcript);

}  // namespace vantorel
