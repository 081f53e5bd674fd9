/*
 * Checks how the answers of a panel of judges are merged into one verdict, assessment or
 * supervisor decision. The tests build a panel of labels and kinds, hand the merge functions
 * finished results by judge index, and compare the merged value or error whole, so the exact
 * wording is part of what is tested. Tables of cases drive the verdict and decision tests, and
 * small builder functions keep their rows short. With a panel of one, an answer or error passes
 * through as it is, without the [label] prefix.
 */
#include "judge/panel/panel_merge.hpp"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

// Fills just label and kind, because the merge functions work on results that already exist. The
// returned vector owns the entries and must outlive the spans taken of it.
std::vector<JudgeEntry> panel_of(std::vector<std::pair<std::string, std::string>> judges) {
  std::vector<JudgeEntry> panel;
  for (auto& [label, kind] : judges) {
    JudgeEntry entry;
    entry.label = label;
    entry.kind = kind;
    panel.push_back(std::move(entry));
  }
  return panel;
}

// The context is fixed to judge, which is why failed("boom", ...) shows up in the merged texts
// below as "provider error (judge): boom".
std::unexpected<ProviderError> failed(std::string message,
                                      std::optional<ProviderFailureKind> kind) {
  return std::unexpected(ProviderError::provider("judge", std::move(message), kind));
}

// The value may hold a bool or a double whatever the query asks for, so a case can build an answer
// of the wrong type, such as 3.0 for a boolean query.
Verdict verdict(JudgeValue value, std::string reason,
                std::optional<bridlewick::Usage> usage = std::nullopt) {
  return Verdict{value, std::move(reason), usage};
}

// One row of the verdict table. A result carries the index of its judge in the panel, and there
// may be fewer results than panel_size when a query skips judges. The panel size, not the number
// of answers, decides between passing through and writing labelled lines.
struct VerdictCase {
  const char* name;
  std::size_t panel_size;
  JudgeKind kind;
  std::vector<JudgeResult<Verdict>> results;
  std::expected<Verdict, ProviderError> expected;
};

// The strictest judge decides: true and false give false, 0.8 and 0.5 give 0.5. A NaN takes no
// part in the minimum, though its reason still gets a line. A failure outranks the values. With a
// and c both failing, the error takes context and kind from a, and as a's error has no kind the
// merged one has none either, despite c's Auth.
TEST(PanelMerge, VerdictsCombineByTheRulesOfTheRole) {
  // The two set different counters to show that a missing one does not make the total missing: 5 +
  // 7 = 12, none + 1 = 1, 0.5 + none = 0.5, and none + none stays none.
  const bridlewick::Usage five{5, std::nullopt, std::nullopt, std::nullopt, 0.5};
  const bridlewick::Usage seven{7, 1, std::nullopt, std::nullopt, std::nullopt};
  const std::vector<VerdictCase> cases = {
      {"booleans combine by AND, lines lose their trailing blank",
       2,
       JudgeKind::boolean,
       {{0, verdict(true, "ok "), {}}, {1, verdict(false, "missing tests"), {}}},
       verdict(false, "[a] ok; [b] missing tests")},
      {"numbers combine by their minimum, usage summed per counter",
       2,
       JudgeKind::numeric,
       {{0, verdict(0.8, "good", five), {}}, {1, verdict(0.5, "fair", seven), {}}},
       verdict(0.5, "[a] good; [b] fair",
               bridlewick::Usage{12, 1, std::nullopt, std::nullopt, 0.5})},
      {"a NaN is skipped",
       2,
       JudgeKind::numeric,
       {{0, verdict(std::nan(""), "?"), {}}, {1, verdict(3.0, "three"), {}}},
       verdict(3.0, "[a] ?; [b] three")},
      {"a numeric query asks only the judges that score, yet lines are written for two judges",
       2,
       JudgeKind::numeric,
       {{0, verdict(7.0, "fine"), {}}},
       verdict(7.0, "[a] fine")},
      {"a wrong-typed value fails naming the first such judge",
       2,
       JudgeKind::boolean,
       {{0, verdict(true, "ok"), {}}, {1, verdict(3.0, "three"), {}}},
       std::unexpected(ProviderError::unreadable_answer(
           "judge[b]", "verdict value has the wrong type for a boolean query"))},
      {"one judge among several failing names every judge's outcome",
       2,
       JudgeKind::boolean,
       {{0, verdict(true, "fine"), {}}, {1, failed("boom", ProviderFailureKind::Timeout), {}}},
       std::unexpected(ProviderError::provider(
           "judge[b]", "[a] true: fine; [b] failed: provider error (judge): boom",
           ProviderFailureKind::Timeout))},
      {"the first failure in list order gives context and kind; an invalid one has no kind",
       3,
       JudgeKind::numeric,
       {{0, std::unexpected(ProviderError::invalid("no")), {}},
        {1, verdict(2.0, "two"), {}},
        {2, failed("late", ProviderFailureKind::Auth), {}}},
       std::unexpected(ProviderError::provider(
           "judge[a]",
           "[a] failed: invalid input: no; [b] 2: two; [c] failed: provider error (judge): late",
           std::nullopt))},
      {"a panel of one passes a wrong-typed answer through",
       1,
       JudgeKind::boolean,
       {{0, verdict(3.0, "three"), {}}},
       verdict(3.0, "three")},
      {"a panel of one passes its error through",
       1,
       JudgeKind::boolean,
       {{0, failed("boom", std::nullopt), {}}},
       failed("boom", std::nullopt)},
      {"no judge can score a number",
       2,
       JudgeKind::numeric,
       {},
       std::unexpected(ProviderError::invalid("no judge in the panel can score a number"))},
  };
  // Three judges are enough for the largest row; smaller rows use a prefix, so a panel_size of 2
  // means a and b.
  const auto panel = panel_of({{"a", "command"}, {"b", "command"}, {"c", "bridlewick"}});
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_verdicts(std::span(panel).first(c.panel_size), c.kind, c.results);
    if (c.expected && merged && std::holds_alternative<double>(merged->value) &&
        std::isnan(std::get<double>(c.expected->value))) {
      EXPECT_TRUE(std::isnan(std::get<double>(merged->value)));
      continue;
    }
    EXPECT_EQ(merged, c.expected);
  }
}

// Unlike the reasons of a verdict, assessment texts are not trimmed: the newline after Bad. stays.
// A section begins with a newline and two more join it to the one before, which gives the three
// between Good. and the next heading. Usage 1 plus a missing usage stays 1.
TEST(PanelMerge, AssessmentsAreSectionsPerJudgeAndFailuresNameEveryJudge) {
  const auto panel = panel_of({{"a", "command"}, {"b", "bridlewick"}});
  auto both = merge_assessments(panel, {{0, Assessment{"Good.", bridlewick::Usage{1}}, {}},
                                        {1, Assessment{"Bad.\n", {}}, {}}});
  EXPECT_EQ(both, (Assessment{
                      "\n## Judge `a` (command)\n\nGood.\n\n\n## Judge `b` (bridlewick)\n\nBad.\n",
                      bridlewick::Usage{1}}));
  auto one_failed = merge_assessments(panel, {{0, Assessment{"Good.", {}}, {}},
                                              {1, failed("gone", ProviderFailureKind::Spawn), {}}});
  EXPECT_EQ(one_failed,
            std::unexpected(ProviderError::provider(
                "assess[b]", "[a] wrote an assessment; [b] failed: provider error (judge): gone",
                ProviderFailureKind::Spawn)));
  EXPECT_EQ(
      merge_assessments(panel, {}),
      std::unexpected(ProviderError::invalid("no judge in the panel can write an assessment")));
  EXPECT_EQ(merge_assessments(std::span(panel).first(1), {{0, Assessment{"As is. ", {}}, {}}}),
            (Assessment{"As is. ", {}}));
}

SupervisorAnswer answer(SupervisorDecision decision,
                        std::optional<bridlewick::Usage> usage = std::nullopt) {
  return SupervisorAnswer{std::move(decision), usage};
}
const SupervisorDecision kDone{SupervisorDecision::Done{"all good"}};

struct DecisionCase {
  const char* name;
  std::vector<JudgeResult<SupervisorAnswer>> results;
  std::expected<SupervisorAnswer, ProviderError> expected;
  std::vector<std::pair<std::string, std::string>> records;  // decision word, text per judge
};

// The least favourable decision wins: a continue over no instruction or done, no instruction over
// done, and a failed judge fails the call. Records keep the judge's text untouched, so a blank
// no-instruction is recorded as one space although the merged reason shows a bare [a]. For a
// continue, the record holds the reason, not the instruction.
TEST(PanelMerge, CompletionDecisionsCombineAndRecordEveryJudge) {
  const std::vector<DecisionCase> cases = {
      {"all done",
       {{0, answer(kDone, bridlewick::Usage{2}), {}},
        {1, answer({SupervisorDecision::Done{"yes"}}, bridlewick::Usage{3}), {}}},
       answer({SupervisorDecision::Done{"[a] all good; [b] yes"}}, bridlewick::Usage{5}),
       {{"done", "all good"}, {"done", "yes"}}},
      {"one continue: the dissenting judge's section is the instruction",
       {{0, answer(kDone), {}},
        {1, answer({SupervisorDecision::Continue{"add tests", "no tests"}}), {}}},
       answer({SupervisorDecision::Continue{"\n## Judge `b` (command)\n\nadd tests",
                                            "[a] all good; [b] no tests"}}),
       {{"done", "all good"}, {"continue", "no tests"}}},
      {"mixed: a blank no-instruction and a continue both give sections",
       {{0, answer({SupervisorDecision::NoInstruction{" "}}), {}},
        {1, answer({SupervisorDecision::Continue{"add tests", "r"}}), {}}},
       answer({SupervisorDecision::Continue{
           "\n## Judge `a` (bridlewick)\n\nThis judge judged the work incomplete but gave no "
           "usable instruction.\n\n\n## Judge `b` (command)\n\nadd tests",
           "[a]; [b] r"}}),
       {{"no_instruction", " "}, {"continue", "r"}}},
      {"done and no instruction",
       {{0, answer(kDone), {}}, {1, answer({SupervisorDecision::NoInstruction{"unsure"}}), {}}},
       answer({SupervisorDecision::NoInstruction{"[a] all good; [b] unsure"}}),
       {{"done", "all good"}, {"no_instruction", "unsure"}}},
      {"only done and unparseable",
       {{0, answer({SupervisorDecision::Unparseable{"bad json", "{oops"}}), {}},
        {1, answer({SupervisorDecision::Unparseable{"no object", "hello "}}), {}}},
       answer({SupervisorDecision::Unparseable{"[a] bad json; [b] no object",
                                               "[a] {oops; [b] hello"}}),
       {{"unparseable", "bad json"}, {"unparseable", "no object"}}},
      {"a failed judge fails the call and is recorded as error",
       {{0, answer(kDone), {}}, {1, failed("down", ProviderFailureKind::Overloaded), {}}},
       std::unexpected(ProviderError::provider(
           "supervise[b]", "[a] done: all good; [b] failed: provider error (judge): down",
           ProviderFailureKind::Overloaded)),
       {{"done", "all good"}, {"error", "provider error (judge): down"}}},
  };
  const auto panel = panel_of({{"a", "bridlewick"}, {"b", "command"}});
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vector per row, so the count below covers this row alone. It must be filled even when
    // the merge returns an error.
    std::vector<JudgeDecisionRecord> records;
    EXPECT_EQ(merge_decisions(panel, c.results, records), c.expected);
    ASSERT_EQ(records.size(), c.records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].label, panel[i].label);
      EXPECT_EQ(records[i].kind, panel[i].kind);
      EXPECT_EQ(std::pair(records[i].decision, records[i].text), c.records[i]);
    }
  }
}

// The answer comes back with its blanks unchanged, but a record must still be made, and the turn
// state travels from the result into it.
TEST(PanelMerge, APanelOfOnePassesItsDecisionThroughYetRecordsIt) {
  const auto panel = panel_of({{"solo", "command"}});
  std::vector<JudgeDecisionRecord> records;
  JudgeTurnState state;
  state.history_id = "h1";
  const auto only = answer({SupervisorDecision::NoInstruction{"  "}});
  EXPECT_EQ(merge_decisions(panel, {{0, only, state}}, records), only);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (JudgeDecisionRecord{"solo", "command", "no_instruction", "  ", state}));
}

// A done judge yields no section, so it adds nothing to a continue instruction. The texts put in
// parentheses are trimmed first. A history name gets the label when the panel has more than one
// judge, which gives the judges distinct names; without a base name there is nothing to extend.
TEST(PanelMerge, JudgeSectionsAndHistoryNames) {
  const auto panel = panel_of({{"a", "llmlint"}});
  EXPECT_EQ(judge_section(panel[0], kDone), std::nullopt);
  EXPECT_EQ(judge_section(panel[0], {SupervisorDecision::NoInstruction{" be firm "}}),
            "\n## Judge `a` (llmlint)\n\nThis judge judged the work incomplete but gave no usable "
            "instruction (be firm).");
  EXPECT_EQ(judge_section(panel[0], {SupervisorDecision::Unparseable{"eof", "{"}}),
            "\n## Judge `a` (llmlint)\n\nThis judge judged the work incomplete but gave no usable "
            "instruction (its answer did not parse: eof).");
  EXPECT_EQ(panel_history_name(2, "b", "s-user"), "s-user-b");
  EXPECT_EQ(panel_history_name(1, "b", "s-user"), "s-user");
  EXPECT_EQ(panel_history_name(2, "b", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vantorel
