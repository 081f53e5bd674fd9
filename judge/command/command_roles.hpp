#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "judge/command/command_kind.hpp"
#include "judge/command/provider_reply.hpp"
#include "judge/command/provider_request.hpp"
#include "judge/evidence/evidence_context.hpp"
#include "judge/verdict/supervisor_answer.hpp"

namespace vantorel {

// The roles a `command` provider serves. Each call runs the command once as a provider child
// (`run_provider_child`): the request and one line feed written to its standard input while its
// standard output and error drain, its standard output read as the role's reply once it exited.
// No time limit, no retry; the host's stop ends a call early, and a reply past the output bound
// fails it. Every failure is a `Provider` error whose context is the role word: "respond",
// "user", "supervisor", "judge" or "assess".

// The worker's turn (`judge_side` false). A reply without events hands on an empty list.
std::expected<RespondPayload, ProviderError> run_command_respond(CommandProvider& provider,
                                                                 const RespondRequest& request);

// The simulated user's next message.
std::expected<UserPayload, ProviderError> run_command_user(CommandProvider& provider,
                                                           const UserRequest& request);

inline constexpr std::string_view kCompletedNeedsReason =
    "a completed response requires non-empty `reason` and forbids `message`";

// The completion decision: `completion` true needs a reason that is not blank and no `message`
// at all (`kCompletedNeedsReason`, `Protocol`), and is `Done`; false is `Continue` with a message
// that is not blank (handed on as written), else `NoInstruction`.
std::expected<SupervisorReply, ProviderError> run_command_supervisor(
    CommandProvider& provider, const SupervisorRequest& request);

// One verdict, its value's kind unchecked; the engine goes through the two wrappers below.
std::expected<JudgePayload, ProviderError> run_command_judge(CommandProvider& provider,
                                                             const JudgeRequest& request);

inline constexpr std::string_view kEmptyAssessment = "assessment response contained empty text";

// The assessment: its text must not be blank (`kEmptyAssessment`, `Protocol`) and is handed back
// untrimmed.
std::expected<AssessmentPayload, ProviderError> run_command_assess(CommandProvider& provider,
                                                                   const AssessRequest& request);

// A judge query with the evidence the context holds (none when it holds nothing, artifacts made
// absolute by `absolutize_paths`). A value of the wrong kind is "verdict value has the wrong
// type" (`Protocol`); a numeric query without a scale is `make_judge_query`'s `Invalid`, and then
// nothing is started.
std::expected<JudgePayload, ProviderError> judge_by_command_with_evidence(
    CommandProvider& provider, const JudgeQuery& query, std::span<const TranscriptMessage> messages,
    const EvidenceContext& evidence);

// The same without evidence; a value of the wrong kind is "expected a numeric verdict value, got
// a boolean" or "expected a boolean verdict value, got a number".
std::expected<JudgePayload, ProviderError> judge_by_command(
    CommandProvider& provider, const JudgeQuery& query,
    std::span<const TranscriptMessage> messages);

// The context's artifact paths, in order: with a worktree, a path that does not begin with "/"
// is joined onto it (an empty one too, giving the worktree with a final "/"); others unchanged.
std::vector<std::string> absolutize_paths(const EvidenceContext& evidence);

}  // namespace vantorel
