#pragma once

// What an ACP agent says about its own calls to the model rather than as the agent. copilot
// sends these as message text, each notice one whole chunk: a retry ("Info: Request failed due
// to a transient API error. Retrying...") and, when it gives up, the service's error, in one of
// two forms:
//   "Error: Authentication failed with provider at URL (HTTP 401).\n  Check your ..."
//   "Error: Failed to get response from the AI model; retried 5 times (...) Last error: 429 ..."
// A chunk in no such form is the agent's own words, whatever it begins with.

#include <optional>
#include <string>
#include <string_view>

#include "driver/domain/turn/turn_outcome.hpp"

namespace bridlewick {

// One notice: a retry, or the failure that ended the turn's calls to the model, with its words
// after "Info: " or "Error: " (whole, trimmed), and for a failure the HTTP status it names and
// the words the service answered with (none of copilot's own figures about its retries).
struct AcpNotice {
  enum class Kind { Retry, Failure };
  Kind kind = Kind::Retry;
  std::string sentence;
  std::optional<int> http_status;
  std::string service_words;

  bool operator==(const AcpNotice&) const = default;
};

// The notice a whole message chunk is; none for the agent's own words.
std::optional<AcpNotice> read_acp_notice(std::string_view chunk);

// The cause a failure notice names: by its status (401 and 403 auth, 429 a rate limit or, when
// its words say so, a spent quota, 529 an overloaded service), else by the words the service
// answered with; none for a retry or a cause it does not name.
std::optional<FailureKind> acp_notice_failure_kind(const AcpNotice& notice);

}  // namespace bridlewick
