/*
 * Checks how a supervisor's free text becomes a decision and which texts go with a re-ask. The
 * first test runs a table of answers through `parse_supervisor_answer` and compares both sides as
 * strings made by `describe`, so a mismatch shows the variant and its texts. The second pins the
 * re-ask prompts and the warning word for word, which means a wording change in the implementation
 * has to be repeated here.
 */
#include "judge/verdict/supervisor_answer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorel {
namespace {

using D = SupervisorDecision;

// The decision's variant and texts, readable in a failure message.
std::string describe(const SupervisorDecision& decision) {
  // Every alternative of the variant needs its own branch, because one without would leave the
  // lambda without a return value. The variant name in the output keeps `Done{r}` and
  // `NoInstruction{r}` apart when their reasons are equal.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, D::Done>) return "Done{" + v.reason + "}";
        if constexpr (std::is_same_v<T, D::Continue>)
          return "Continue{" + v.message + "|" + v.reason + "}";
        if constexpr (std::is_same_v<T, D::NoInstruction>) return "NoInstruction{" + v.reason + "}";
        if constexpr (std::is_same_v<T, D::Unparseable>)
          return "Unparseable{" + v.error + "|" + v.answer + "}";
      },
      decision.value);
}

TEST(SupervisorAnswerTest, ReadsEachOutcome) {
  struct Case {
    std::string answer;
    SupervisorDecision decision;
  };
  // Serves twice, as the input and as the answer that `Unparseable` must carry back unchanged. An
  // empty string still counts as a message here, whereas the `null` in the row before it does not.
  const std::string completed_with_message =
      R"({"completion": true, "reason": "r", "message": ""})";
  // In `} then {` the last `}` at index 0 lies before the first `{` at index 7, so no JSON is read
  // at all. In the trailing comma row the comma is character 20, and the reported column 21 is the
  // closing brace.
  const Case cases[] = {
      {"Looks good. {\"completion\": true, \"reason\": \"  all done  \"} Thanks!",
       D{D::Done{"all done"}}},
      {R"({"completion": true, "reason": "r", "message": null})", D{D::Done{"r"}}},
      {completed_with_message,
       D{D::Unparseable{"a completed response requires non-empty `reason` and forbids `message`",
                        completed_with_message}}},
      {R"({"completion": true, "reason": 3})",
       D{D::Unparseable{"a completed response requires non-empty `reason` and forbids `message`",
                        R"({"completion": true, "reason": 3})"}}},
      {R"({"completion": false, "message": "   "})", D{D::NoInstruction{""}}},
      {R"({"completion": false})", D{D::NoInstruction{""}}},
      {R"({"completion": false, "message": 4, "reason": " why "})", D{D::NoInstruction{"why"}}},
      {R"({"completion": false, "message": "  run the tests  ", "reason": "r"})",
       D{D::Continue{"  run the tests  ", "r"}}},
      {R"({"completion": "yes"})",
       D{D::Unparseable{"needs boolean `completion`", R"({"completion": "yes"})"}}},
      {"} then {", D{D::Unparseable{"not a JSON object", "} then {"}}},
      {"no braces", D{D::Unparseable{"not a JSON object", "no braces"}}},
      {"{\"completion\": true,}",
       D{D::Unparseable{"not valid JSON: trailing comma at line 1 column 21",
                        "{\"completion\": true,}"}}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const Case& c : cases)
    EXPECT_EQ(describe(parse_supervisor_answer(c.answer)), describe(c.decision));
}

TEST(SupervisorAnswerTest, ReaskTextsAndWarning) {
  const std::string shapes =
      "`completion:true` with a `reason`, or `completion:false` with a concrete, actionable next "
      "instruction in `message`.";
  EXPECT_EQ(supervisor_reask_text(D{D::NoInstruction{""}}, false),
            "\n\nYour previous answer said the work was NOT complete but carried no usable "
            "`message`, so the agent was handed nothing to act on and the decision could not be "
            "used. Answer again, in exactly one of the two shapes above: " +
                shapes);
  // `redirected` selects between the two `Unparseable` texts; the error and answer held in the
  // decision appear in neither.
  EXPECT_EQ(supervisor_reask_text(D{D::Unparseable{"e", "a"}}, true),
            "\n\nYour previous answer did not parse: a correction was delivered into your turn, "
            "and what came back was not one JSON object in either valid shape. The correction "
            "stands and is already part of what you were shown above. Answer the original "
            "question again, in exactly one of the two shapes: " +
                shapes);
  EXPECT_EQ(supervisor_reask_text(D{D::Unparseable{"e", "a"}}, false),
            "\n\nYour previous answer could not be used: it was not one JSON object in either "
            "valid shape, so nothing it said was read as a decision. Whatever you have to say "
            "belongs in `reason`. Answer again, in exactly one of the two shapes above: " +
                shapes);
  EXPECT_EQ(supervisor_reask_text(D{D::Done{"r"}}, false), "");

  // The total of 2 in the text comes from `kSupervisorReasks`, so changing that constant breaks
  // both expectations.
  EXPECT_EQ(supervisor_reask_warning("not a JSON object", false, 1),
            "vantorel: warning — the supervisor's answer did not parse (not a JSON object); "
            "asking again (re-ask 1 of 2). That is another judge invocation, on the run's usage "
            "and telemetry.\n");
  EXPECT_EQ(supervisor_reask_warning("needs boolean `completion`", true, 2),
            "vantorel: warning — this supervisor turn was redirected and its answer did not "
            "parse (needs boolean `completion`); asking again (re-ask 2 of 2). That is another "
            "judge invocation, on the run's usage and telemetry.\n");
}

}  // namespace
}  // namespace vantorel
