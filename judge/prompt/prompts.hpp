#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/engine/queries.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/evidence/evidence_context.hpp"

namespace vantorel {

// A number as prompts print it: the shortest decimal form that reads back as the same 64-bit
// value, never with an exponent, and without a fractional part when integral ("10", "2.5").
std::string prompt_number(double value);

// "true", "false", or the number as `prompt_number` prints it.
std::string verdict_value_text(const JudgeValue& value);

// The judge prompt of a boolean or numeric query (a numeric one without a scale reads 0 to 10),
// with the transcript, the evidence section and, when not blank, the judge's own instructions.
std::string build_judge_prompt(const std::vector<TranscriptMessage>& messages,
                               const JudgeQuery& query, const EvidenceContext& evidence,
                               const std::optional<std::string>& instructions);

// The assessment prompt for a free-text request.
std::string build_assessment_prompt(std::string_view request,
                                    const std::vector<TranscriptMessage>& messages,
                                    const EvidenceContext& evidence,
                                    const std::optional<std::string>& instructions);

// The supervisor prompt: task, persona, completion criterion, the notes of the run, the evidence
// section, the transcript and the two answer shapes.
std::string build_supervisor_prompt(const SupervisorQuery& query,
                                    const std::vector<TranscriptMessage>& messages,
                                    const EvidenceContext& evidence,
                                    const std::optional<std::string>& instructions);

}  // namespace vantorel
