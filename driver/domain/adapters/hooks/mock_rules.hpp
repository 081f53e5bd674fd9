#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.hpp"

namespace bridlewick {

// Tests on one named member of a tool's input; the gate command decides what they mean.
struct StringPredicate {
  std::optional<std::string> equals;
  std::optional<std::string> contains;
  std::optional<std::string> regex;
};

// Which tool calls a rule applies to. `input` is ordered by member name (byte order), the order
// in which its tests are checked.
struct MatchSpec {
  std::optional<std::string> tool;
  std::optional<std::string> tool_regex;
  std::optional<std::string> event_contains;
  std::optional<std::string> event_regex;
  std::map<std::string, StringPredicate> input;
};

namespace mock_action {
struct Deny {
  std::string message;
};
struct Rewrite {
  base::Json input;  // the substituted tool arguments; a JSON object once validated
  std::optional<std::string> message;
};
struct Stub {
  std::string output;
  std::int32_t exit_code = 0;
};
}  // namespace mock_action

using MockAction = std::variant<mock_action::Deny, mock_action::Rewrite, mock_action::Stub>;

// "deny", "rewrite" or "stub": the action's word in the file and in refusals.
std::string_view mock_action_word(const MockAction& action);

struct MockRule {
  MatchSpec match;
  MockAction action;
};

// A mock-rules file, checked completely: the rules in file order.
struct MockRules {
  std::vector<MockRule> rules;
};

// Reads and validates a mock-rules document. The error is the first problem met: the JSON
// reader's message, or a validation text naming the rule by its number (from 0).
std::expected<MockRules, std::string> load_mock_rules(std::string_view text);

}  // namespace bridlewick
