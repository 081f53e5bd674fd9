#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "judge/config/judge_config.hpp"
#include "judge/engine/queries.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/error/provider_error.hpp"
#include "judge/skill/skill.hpp"

namespace vantorel {

// The one request a command provider's child reads: a JSON object on one line whose first key
// `op` names the operation. A request borrows the engine's values (the conversation above all)
// for the time of one call; only a judge request owns its criterion and its evidence's
// (absolutized) artifact paths.

// The worker's turn (op "respond").
struct RespondRequest {
  const Skill& skill;
  std::span<const TranscriptMessage> messages;
  std::optional<std::string_view> session;
};

// The simulated user's next message (op "user").
struct UserRequest {
  std::string_view persona;
  std::span<const TranscriptMessage> messages;
  std::optional<std::string_view> session;
};

// The completion decision (op "supervisor"). The query's `criterion` is sent as `done_when`,
// its `lost` turn as the `turn` outcome; the turn number is not sent.
struct SupervisorRequest {
  const SupervisorQuery& query;
  std::span<const TranscriptMessage> messages;
  std::optional<std::string_view> session;
};

// What a judge request shows of the evidence: left out altogether when it would be empty.
struct RequestEvidence {
  std::optional<std::string_view> worktree;
  std::span<const std::string> history_files;
  std::vector<std::string> artifacts;
};

// One verdict on one criterion (op "judge"); `scale` is set exactly for numeric requests. It
// keeps its own copy of the criterion, so that it may outlive the query it was made from.
struct JudgeRequest {
  JudgeKind kind = JudgeKind::boolean;
  std::string criterion;
  std::optional<std::pair<double, double>> scale;
  std::span<const TranscriptMessage> messages;
  std::optional<RequestEvidence> evidence;
};

// The free-text assessment (op "assess"); it carries neither a session nor evidence.
struct AssessRequest {
  std::string_view prompt;
  std::span<const TranscriptMessage> messages;
};

using Request =
    std::variant<RespondRequest, UserRequest, SupervisorRequest, JudgeRequest, AssessRequest>;

// The request as compact JSON, keys in the protocol's order, without the final line feed (the
// caller writes exactly one). Bounds are written in their shortest form that reads back the same
// and always with a fraction or an exponent (1.0, 1e20); a bound that is not finite is null.
std::string write_provider_request(const Request& request);

inline constexpr std::string_view kNumericQueryNeedsScale =
    "a numeric judge query needs a scale: the protocol's `numeric` request carries `min` and "
    "`max`";

// The judge request of a query: a boolean query drops any scale it carries; a numeric query
// without a scale is refused with `Invalid` `kNumericQueryNeedsScale`.
std::expected<JudgeRequest, ProviderError> make_judge_query(
    const JudgeQuery& query, std::span<const TranscriptMessage> messages,
    std::optional<RequestEvidence> evidence);

}  // namespace vantorel
