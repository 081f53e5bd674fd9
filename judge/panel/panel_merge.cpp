// The merge rules of a judge panel, one per role.
#include "judge/panel/panel_merge.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "judge/engine/usage_totals.hpp"
#include "judge/prompt/prompts.hpp"

namespace vantorel {
namespace {

// "[label] text", white space at its end removed.
std::string panel_line(const JudgeEntry& judge, std::string_view text) {
  // Trimming matters when the text is empty: label a with no text gives [a] and not [a] followed
  // by a space.
  return std::string(base::trim_white_space(fmt::format("[{}] {}", judge.label, text)));
}

std::string join_lines(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "; "));
}

// "\n## Judge `label` (kind)\n\nbody"
std::string section(const JudgeEntry& judge, std::string_view body) {
  return fmt::format("\n## Judge `{}` ({})\n\n{}", judge.label, judge.kind, body);
}

// The combined failure of a panel of two or more: named after the first failed judge, its
// message every judge's line, its kind the first failure's.
template <class Answer, class AnswerLine>
std::optional<ProviderError> panel_failure(std::span<const JudgeEntry> panel, std::string_view role,
                                           const std::vector<JudgeResult<Answer>>& results,
                                           const AnswerLine& answer_line) {
  // Points into results, which the caller keeps alive for the whole call. Results come in list
  // order, so the first failure is the earliest judge in the list and not the quickest one to
  // fail.
  const JudgeResult<Answer>* first_failed = nullptr;
  std::vector<std::string> lines;
  for (const auto& result : results) {
    // The index counts into the whole panel, not into results. When just the third judge of three
    // takes part, results has one element and its index is 2.
    const JudgeEntry& judge = panel[result.index];
    if (result.result) {
      lines.push_back(panel_line(judge, answer_line(*result.result)));
      continue;
    }
    if (!first_failed) first_failed = &result;
    lines.push_back(panel_line(judge, "failed: " + fmt_provider_error(result.result.error())));
  }
  // Without a failure each result holds an answer, and the merge functions rely on that when they
  // dereference results after this check.
  if (!first_failed) return std::nullopt;
  // The kind stays empty when the first failure is some other alternative than Provider, because
  // there is then no kind to carry over.
  std::optional<ProviderFailureKind> kind;
  bool unreadable = false;
  if (const auto* failure =
          std::get_if<ProviderError::Provider>(&first_failed->result.error().value)) {
    kind = failure->kind;
    unreadable = failure->unreadable;
  }
  // With judges a and b and a failed b, a supervise call gives an error named supervise[b] whose
  // message reads like "[a] done: ok; [b] failed: ...". The answers that succeeded stay visible
  // beside the failure.
  ProviderError combined = ProviderError::provider(
      fmt::format("{}[{}]", role, panel[first_failed->index].label), join_lines(lines), kind);
  std::get<ProviderError::Provider>(combined.value).unreadable = unreadable;
  return combined;
}

std::string_view decision_word(const SupervisorDecision& decision) {
  // Indexed by the decision's variant index, so the words must stay in the order of the
  // alternatives in SupervisorDecision.
  static constexpr std::string_view kWords[] = {"done", "continue", "no_instruction",
                                                "unparseable"};
  return kWords[decision.value.index()];
}

std::string decision_text(const SupervisorDecision& decision) {
  return std::visit(
      [](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        // An unparseable decision has no reason field, so its parse error takes that place in
        // records and panel lines.
        if constexpr (std::is_same_v<D, SupervisorDecision::Unparseable>) {
          return d.error;
        } else {
          return d.reason;
        }
      },
      decision.value);
}

}  // namespace

std::optional<std::string> panel_history_name(std::size_t panel_size, const std::string& label,
                                              const std::optional<std::string>& name) {
  if (!name || panel_size < 2) return name;
  // A history name of run and a label of a give run-a, which keeps the judges' histories apart.
  return *name + "-" + label;
}

std::expected<Verdict, ProviderError> merge_verdicts(std::span<const JudgeEntry> panel,
                                                     JudgeKind kind,
                                                     std::vector<JudgeResult<Verdict>> results) {
  // This must come before the next check, which reads the front element. It is reached when no
  // judge of the panel qualified to take part.
  if (results.empty())
    return std::unexpected(ProviderError::invalid("no judge in the panel can score a number"));
  // The test is on the size of the panel and not on the number of results. If one judge of two can
  // score, its lone answer still goes through the merge below, and its reason gains the label.
  if (panel.size() == 1) return std::move(results.front().result);
  auto failure = panel_failure(panel, "judge", results, [](const Verdict& verdict) {
    return fmt::format("{}: {}", verdict_value_text(verdict.value), verdict.reason);
  });
  if (failure) return std::unexpected(std::move(*failure));

  Verdict merged;
  // Both start values are neutral: true changes no AND, and infinity is replaced by the first
  // finite number.
  bool all_true = true;
  double smallest = std::numeric_limits<double>::infinity();
  std::vector<std::string> lines;
  for (auto& result : results) {
    const JudgeEntry& judge = panel[result.index];
    const Verdict& verdict = *result.result;
    // An answer of the wrong type fails the whole merge, with an error that names the first such
    // judge in list order. The check also guards the reads below, which pick bool or double by
    // what the value holds.
    if (std::holds_alternative<bool>(verdict.value) != (kind == JudgeKind::boolean)) {
      return std::unexpected(ProviderError::unreadable_answer(
          fmt::format("judge[{}]", judge.label),
          fmt::format("verdict value has the wrong type for a {} query",
                      kind == JudgeKind::boolean ? "boolean" : "numeric")));
    }
    if (const bool* value = std::get_if<bool>(&verdict.value)) {
      // NaN is skipped, so it does not take part in the minimum: 7, NaN and 4 give 4.
      all_true = all_true && *value;
    } else if (const double number = std::get<double>(verdict.value); !std::isnan(number)) {
      smallest = std::min(smallest, number);
    }
    // Usage is added up over the judges, since each of them made a call of its own.
    add_usage(merged.usage, verdict.usage);
    lines.push_back(panel_line(judge, verdict.reason));
  }
  merged.value = kind == JudgeKind::boolean ? JudgeValue{all_true} : JudgeValue{smallest};
  merged.reason = join_lines(lines);
  return merged;
}

std::expected<Assessment, ProviderError> merge_assessments(
    std::span<const JudgeEntry> panel, std::vector<JudgeResult<Assessment>> results) {
  if (results.empty()) {
    return std::unexpected(ProviderError::invalid("no judge in the panel can write an assessment"));
  }
  // A panel of one returns its judge's text unchanged, without the heading that section would add.
  if (panel.size() == 1) return std::move(results.front().result);
  // The fixed phrase stands in for the assessment in a failure message, which would otherwise
  // carry the full text of each judge that succeeded.
  auto failure = panel_failure(panel, "assess", results, [](const Assessment&) {
    return std::string("wrote an assessment");
  });
  if (failure) return std::unexpected(std::move(*failure));
  Assessment merged;
  std::vector<std::string> sections;
  for (const auto& result : results) {
    add_usage(merged.usage, result.result->usage);
    sections.push_back(section(panel[result.index], result.result->text));
  }
  // Each section already begins with a line break, so two blank lines separate one judge's text
  // from the next heading.
  merged.text = fmt::format("{}", fmt::join(sections, "\n\n"));
  return merged;
}

std::expected<SupervisorAnswer, ProviderError> merge_decisions(
    std::span<const JudgeEntry> panel, std::vector<JudgeResult<SupervisorAnswer>> results,
    std::vector<JudgeDecisionRecord>& decisions) {
  std::optional<bridlewick::Usage> usage;
  // Records are written before any return below, so decisions holds an entry for each result even
  // when the panel as a whole fails. Moving the turn state out leaves the answer itself in place
  // for the merge.
  for (auto& result : results) {
    const JudgeEntry& judge = panel[result.index];
    // The decision word starts as error and is replaced when the judge answered, so a failed call
    // keeps it, with the provider's error as its text.
    JudgeDecisionRecord record{judge.label, judge.kind, "error", "", std::move(result.turn_state)};
    if (result.result) {
      record.decision = std::string(decision_word(result.result->decision));
      record.text = decision_text(result.result->decision);
      add_usage(usage, result.result->usage);
    } else {
      record.text = fmt_provider_error(result.result.error());
    }
    decisions.push_back(std::move(record));
  }
  // The second condition protects the read of the front element. The lone judge's answer leaves as
  // it came, with its own usage and not the sum gathered above.
  if (panel.size() == 1 && results.size() == 1) return std::move(results.front().result);
  auto failure = panel_failure(panel, "supervise", results, [](const SupervisorAnswer& answer) {
    return fmt::format("{}: {}", decision_word(answer.decision), decision_text(answer.decision));
  });
  if (failure) return std::unexpected(std::move(*failure));

  std::vector<std::string> reasons;
  std::vector<std::string> sections;
  std::vector<std::string> parse_errors;
  std::vector<std::string> answers;
  bool any_continue = false;
  bool any_no_instruction = false;
  for (const auto& result : results) {
    const JudgeEntry& judge = panel[result.index];
    const SupervisorDecision& decision = result.result->decision;
    // Only a failed panel's lines carry the decision word; here every judge answered.
    reasons.push_back(panel_line(judge, decision_text(decision)));
    // A Done decision adds no section, so sections stays empty exactly when no judge objected. The
    // choice below depends on this.
    if (auto text = judge_section(judge, decision)) sections.push_back(std::move(*text));
    any_continue =
        any_continue || std::holds_alternative<SupervisorDecision::Continue>(decision.value);
    any_no_instruction = any_no_instruction ||
                         std::holds_alternative<SupervisorDecision::NoInstruction>(decision.value);
    if (const auto* bad = std::get_if<SupervisorDecision::Unparseable>(&decision.value)) {
      parse_errors.push_back(panel_line(judge, bad->error));
      // The raw answer is kept beside the parse error, under the same label, so that the two
      // joined texts can be matched judge by judge.
      answers.push_back(panel_line(judge, bad->answer));
    }
  }
  SupervisorAnswer merged{{}, usage};
  // The order of these branches is the precedence. With a done, b continue and c unparseable, the
  // result is Continue: its message has the sections of b and c, and its reason has the lines of
  // all three. One usable instruction is therefore enough to go on.
  if (sections.empty()) {
    merged.decision = {SupervisorDecision::Done{join_lines(reasons)}};
  } else if (any_continue) {
    merged.decision = {SupervisorDecision::Continue{fmt::format("{}", fmt::join(sections, "\n\n")),
                                                    join_lines(reasons)}};
  } else if (any_no_instruction) {
    // No judge gave an instruction here, so the sections are dropped and the reasons alone are
    // passed on.
    merged.decision = {SupervisorDecision::NoInstruction{join_lines(reasons)}};
  } else {
    // Reached when each objecting judge was unparseable. Judges that said done do not appear in
    // either text.
    merged.decision = {
        SupervisorDecision::Unparseable{join_lines(parse_errors), join_lines(answers)}};
  }
  return merged;
}

std::optional<std::string> judge_section(const JudgeEntry& judge,
                                         const SupervisorDecision& decision) {
  // Used when a judge objects without telling the worker what to do, so that its objection still
  // shows in the combined instruction.
  constexpr std::string_view kIncomplete =
      "This judge judged the work incomplete but gave no usable instruction";
  return std::visit(
      [&](const auto& d) -> std::optional<std::string> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, SupervisorDecision::Done>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<D, SupervisorDecision::Continue>) {
          return section(judge, d.message);
        } else {
          std::string why;
          if constexpr (std::is_same_v<D, SupervisorDecision::NoInstruction>) {
            why = std::string(base::trim_white_space(d.reason));
          } else {
            why = "its answer did not parse: " + d.error;
          }
          // A blank reason ends the sentence directly with a full stop; a reason of tests fail is
          // added as (tests fail) before it. The unparseable case always has text to show.
          return section(judge, why.empty() ? fmt::format("{}.", kIncomplete)
                                            : fmt::format("{} ({}).", kIncomplete, why));
        }
      },
      decision.value);
}

}  // namespace vantorel
