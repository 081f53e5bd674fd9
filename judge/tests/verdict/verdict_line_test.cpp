/*
 * Pins how the closing line of a judge's answer is found, read and refused. The first test goes
 * from line selection alone to fully parsed boolean and numeric verdicts, in object and array
 * form. The second feeds a table of bad answers to the same parser and compares the rendered
 * errors with ones built by the local `protocol` helper.
 */
#include "judge/verdict/verdict_line.hpp"

#include <gtest/gtest.h>

#include <string>

#include "judge/verdict/answer_lines.hpp"

namespace vantorel {
namespace {

// Builds the expected error through `ProviderError::provider` while the code under test uses
// `unreadable_answer`, so the comparison ties the two together. The context must equal the one
// passed in the refusal loop.
ProviderError protocol(std::string message) {
  return ProviderError::provider("bridlewick:judge", std::move(message),
                                 ProviderFailureKind::Protocol);
}

TEST(VerdictLineTest, ReadsTheLastNonBlankLine) {
  // The search passes the line of two spaces and a lone `\r` before it reaches ` b \r`, which
  // loses its carriage return and then its spaces.
  EXPECT_EQ(last_non_blank_line("a\r\n b \r\n\r\n  \n"), "b");
  EXPECT_EQ(last_non_blank_line(" \n\t\n"), "");
  EXPECT_EQ(last_non_blank_line("only"), "only");

  auto verdict = parse_verdict_line("bridlewick:judge", JudgeKind::boolean,
                                    "Looking at it.\n{\"value\": true, \"reason\": \"ok\"}\n\n  ");
  ASSERT_TRUE(verdict);
  EXPECT_EQ(*verdict, (VerdictLine{true, "ok"}));

  // The integer 7 is stored as the double 7.0, and the unknown `extra` field is ignored.
  auto numeric = parse_verdict_line("ctx", JudgeKind::numeric, R"({"value": 7, "extra": [1]})");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(*numeric, (VerdictLine{7.0, ""}));
  // An array gives value and reason by position, and the reason keeps its outer spaces.
  auto fraction = parse_verdict_line("ctx", JudgeKind::numeric, R"([2.5, " kept as is "])");
  ASSERT_TRUE(fraction);
  EXPECT_EQ(*fraction, (VerdictLine{2.5, " kept as is "}));
}

TEST(VerdictLineTest, RefusalsNameTheCauseAndTheLine) {
  struct Case {
    JudgeKind kind;
    std::string answer;
    std::string message;
  };
  // Syntax errors report the parser's position: column 32 is the `o` of the trailing `ok`. A
  // missing `value` or a wrongly typed reason reports the length of the line, here 15 and 28. A
  // value of the wrong type carries neither a column nor the `got:` part.
  const Case cases[] = {
      {JudgeKind::boolean, "", "judge returned no non-empty answer-text line"},
      {JudgeKind::boolean, " \n \r\n", "judge returned no non-empty answer-text line"},
      {JudgeKind::boolean, "{\"value\": true}\nIn short, it passes.",
       "judge verdict was not valid JSON: expected value at line 1 column 1; got: In short, it "
       "passes."},
      {JudgeKind::boolean, R"({"value": true, "reason": "r"} ok)",
       "judge verdict was not valid JSON: trailing characters at line 1 column 32; got: "
       R"({"value": true, "reason": "r"} ok)"},
      {JudgeKind::boolean, R"({"reason": "r"})",
       "judge verdict was not valid JSON: missing field `value` at line 1 column 15; got: "
       R"({"reason": "r"})"},
      {JudgeKind::boolean, R"({"value": true, "value": false})",
       "judge verdict was not valid JSON: duplicate field `value` at line 1 column 17; got: "
       R"({"value": true, "value": false})"},
      {JudgeKind::boolean, R"({"value": true, "reason": 5})",
       "judge verdict was not valid JSON: invalid type: integer `5`, expected a string at line 1 "
       "column 28; got: "
       R"({"value": true, "reason": 5})"},
      {JudgeKind::numeric, R"({"value": "7"})", "numeric judge `value` was not a number: \"7\""},
      {JudgeKind::boolean, R"({"value": 1})", "boolean judge `value` was not a bool: 1"},
      {JudgeKind::numeric, R"({"value": true})", "numeric judge `value` was not a number: true"},
  };
  for (const Case& c : cases) {
    auto verdict = parse_verdict_line("bridlewick:judge", c.kind, c.answer);
    // `error()` may be read only when there is no value, so a row that unexpectedly parses ends
    // the test here.
    ASSERT_FALSE(verdict) << c.answer;
    EXPECT_EQ(debug_provider_error(verdict.error()), debug_provider_error(protocol(c.message)));
  }
}

}  // namespace
}  // namespace vantorel
