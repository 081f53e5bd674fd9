// The one entry of the judging engine: a plan in, a conversation's outcome or failure out.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "judge/conversation/conversation_loop.hpp"
#include "judge/conversation/conversation_plan.hpp"
#include "judge/provider/provider_factories.hpp"

namespace vantorel {

// Builds the provider tree (through `factories`), runs the worker-supervisor loop, judges the
// completion criterion and every eval, asks for the assessment, and returns the outcome; any
// provider failure returns what was gathered so far with the error. With an observer the
// worker's turns are observed live; without one nothing is reported. Runs on the caller's
// thread; every child a provider started has been reaped when it returns.
std::expected<ConversationOutcome, ConversationFailure> run_conversation(
    ConversationPlan plan, const ProviderFactories& factories,
    const ConversationObserver& observer = nullptr);

// The loop, then the note inbox closed with how the conversation ended. Of the notes still
// waiting when the supervisor called the work done, those that add a criterion are accepted
// (judged with that decision), since the criterion joins the verdicts; every other waiting note
// is answered by the close.
std::expected<LoopResult, ProviderError> drive_conversation(ConversationState& state,
                                                            const ResolvedConfig& config,
                                                            bool observed,
                                                            const ConversationObserver& observer);

// A boolean verdict on `criterion` with the conversation's evidence.
std::expected<Verdict, ProviderError> judge_eval_with_evidence(
    ConversationState& state, const std::string& criterion,
    const std::vector<TranscriptMessage>& transcript);

// A numeric verdict on the scale; a scale whose min is above its max is refused (`Invalid`)
// before the provider is asked.
std::expected<Verdict, ProviderError> judge_numeric_eval_with_evidence(
    ConversationState& state, const std::string& criterion, double min, double max,
    const std::vector<TranscriptMessage>& transcript);

// The assessment answering `request`, with the conversation's evidence.
std::expected<Assessment, ProviderError> assess_conversation(
    ConversationState& state, const std::string& request,
    const std::vector<TranscriptMessage>& transcript);

}  // namespace vantorel
