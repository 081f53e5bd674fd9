// How the answers of a panel's judges combine into one answer of the same shape, for verdicts,
// assessments and completion decisions. Pure functions over results already gathered, so that
// the combination never depends on which judge finished first.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "judge/panel/judge_entry.hpp"

namespace vantorel {

// One participant's answer, in participant (list) order, and for the completion decision the
// state its provider kept of the call.
template <class Answer>
struct JudgeResult {
  std::size_t index = 0;  // into the panel's judge list
  std::expected<Answer, ProviderError> result;
  std::optional<JudgeTurnState> turn_state;
};

// Verdicts: a panel of one passes its judge's answer through; otherwise every failure is named
// in one error, booleans combine by AND and numbers by their minimum, reasons become panel
// lines. `panel` is the whole judge list.
std::expected<Verdict, ProviderError> merge_verdicts(std::span<const JudgeEntry> panel,
                                                     JudgeKind kind,
                                                     std::vector<JudgeResult<Verdict>> results);

// Assessments: each judge's text under a heading naming the judge and its kind.
std::expected<Assessment, ProviderError> merge_assessments(
    std::span<const JudgeEntry> panel, std::vector<JudgeResult<Assessment>> results);

// Completion decisions: appends one record per result to `decisions` (panels of any size), then
// combines: all done is done, any continue gives every dissenting judge's section as the
// message, then no instruction, then unparseable.
std::expected<SupervisorAnswer, ProviderError> merge_decisions(
    std::span<const JudgeEntry> panel, std::vector<JudgeResult<SupervisorAnswer>> results,
    std::vector<JudgeDecisionRecord>& decisions);

// The section a judge's completion decision adds to a panel's instruction; none for `Done`.
std::optional<std::string> judge_section(const JudgeEntry& judge,
                                         const SupervisorDecision& decision);

}  // namespace vantorel
