#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vantorel {

// Why a note was not delivered: the supervisor had already answered completion, the
// conversation had already ended another way, or no conversation ever read the inbox. Its JSON
// text serves as an inbox's close reason, so it reaches whoever waits for a note's answer.
struct Undelivered {
  struct ConversationCompleted {
    std::string completion_reason;
    bool operator==(const ConversationCompleted&) const = default;
  };
  struct MemberSettled {
    std::string outcome;
    bool operator==(const MemberSettled&) const = default;
  };
  struct NoConversation {
    std::string reason;
    bool operator==(const NoConversation&) const = default;
  };

  std::variant<ConversationCompleted, MemberSettled, NoConversation> value;

  bool operator==(const Undelivered&) const = default;
};

// {"conversation_completed":{"completion_reason":"..."}}, {"member_settled":{"outcome":"..."}}
// or {"no_conversation":{"reason":"..."}}, without white space.
std::string encode_undelivered(const Undelivered& value);

// The value a `NotDelivered` reason encodes; any other reason text is `MemberSettled` with the
// text as its outcome.
Undelivered decode_undelivered(std::string_view reason);

// The text published to the note's sender.
std::string display_undelivered(const Undelivered& value);

}  // namespace vantorel
