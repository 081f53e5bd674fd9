#pragma once

// The judge, assessment and supervisor answers of a `bridlewick` provider: one judge-side turn
// each, or, with evidence tools, up to five turns that may each end in one closed evidence
// request; the supervisor's unusable answer is asked again at most twice.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "judge/command/command_roles.hpp"
#include "judge/command/provider_reply.hpp"
#include "judge/engine/queries.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/engine/usage_totals.hpp"
#include "judge/evidence/evidence_context.hpp"

namespace vantorel {

struct BridlewickProvider;

std::expected<JudgePayload, ProviderError> answer_judge_with_evidence(
    BridlewickProvider& provider, const JudgeQuery& query,
    const std::vector<TranscriptMessage>& conversation, const EvidenceContext& evidence);
// Exactly one turn: an evidence request is read as a verdict like any other text.
std::expected<JudgePayload, ProviderError> answer_judge(
    BridlewickProvider& provider, const JudgeQuery& query,
    const std::vector<TranscriptMessage>& conversation);

std::expected<AssessmentPayload, ProviderError> answer_assessment_with_evidence(
    BridlewickProvider& provider, const std::string& request,
    const std::vector<TranscriptMessage>& conversation, const EvidenceContext& evidence);
std::expected<AssessmentPayload, ProviderError> answer_assessment(
    BridlewickProvider& provider, const std::string& request,
    const std::vector<TranscriptMessage>& conversation);

// The last decision, usable or not after the second re-ask; the engine judges an unusable one.
std::expected<SupervisorReply, ProviderError> answer_supervisor_with_evidence(
    BridlewickProvider& provider, const SupervisorQuery& query,
    const std::vector<TranscriptMessage>& conversation, const std::optional<std::string>& session,
    const EvidenceContext& evidence);
std::expected<SupervisorReply, ProviderError> answer_supervisor(
    BridlewickProvider& provider, const SupervisorQuery& query,
    const std::vector<TranscriptMessage>& conversation, const std::optional<std::string>& session);

}  // namespace vantorel
