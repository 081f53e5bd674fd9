/*
 * Checks the text forms in which a member's end is recorded, and the conversion from the engine's
 * richer outcome to the recorded one. format_member_outcome and parse_member_outcome must undo
 * each other, because the text is what record.json holds for each member. The parser is strict
 * about case, spaces and separators, and its messages are compared in full.
 */
#include "app/runstore/member_outcome.hpp"
#include "app/run/engine_outcome.hpp"

#include <gtest/gtest.h>

namespace tessaloom {
namespace {

TEST(MemberOutcome, TextFormsReadBackAsThemselves) {
  // The detail runs up to the last parenthesis, so "unstartable (a (b))" gives back "a (b)". An
  // empty reason is kept, and a repeated dependency name is not merged.
  const std::vector<std::pair<MemberOutcome, std::string>> cases = {
      {outcome::Settled{}, "settled"},
      {outcome::Incomplete{}, "incomplete"},
      {outcome::Died{LivenessRule::Heartbeat}, "died (heartbeat)"},
      {outcome::Died{LivenessRule::ProviderFailure}, "died (provider-failure)"},
      {outcome::Unstartable{""}, "unstartable ()"},
      {outcome::Unstartable{"a (b)"}, "unstartable (a (b))"},
      {outcome::Skipped{{"build", "lint"}}, "skipped (build, lint)"},
      {outcome::Skipped{{"a", "a"}}, "skipped (a, a)"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_member_outcome(value), text);
    auto parsed = parse_member_outcome(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, value) << text;
  }
}

TEST(MemberOutcome, RefusalsNameTheTextInItsQuotedForm) {
  // The quoted part shows how far parsing got. "died (heartbeat" has no closing parenthesis, so
  // the whole text is quoted; "died (Heartbeat)" has the right shape, so only the rule word is.
  // Skipped names are separated by exactly a comma and a space, which is why "a,b" fails as a
  // name. A tab is shown escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Settled", "\"Settled\" is not an outcome this build records"},
      {" settled", "\" settled\" is not an outcome this build records"},
      {"settled ", "\"settled \" is not an outcome this build records"},
      {"died", "\"died\" is not an outcome this build records"},
      {"died (", "\"died (\" is not an outcome this build records"},
      {"died (heartbeat", "\"died (heartbeat\" is not an outcome this build records"},
      {"died (Heartbeat)", "\"Heartbeat\" is not a liveness rule this build knows"},
      {"died ()", "\"\" is not a liveness rule this build knows"},
      {"unstartable (", "\"unstartable (\" is not an outcome this build records"},
      {"skipped ()", "a skipped outcome needs one or more valid dependency names"},
      {"skipped (a, )", "a skipped outcome needs one or more valid dependency names"},
      {"skipped (a,b)", "a skipped outcome needs one or more valid dependency names"},
      {"done\t", "\"done\\t\" is not an outcome this build records"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_member_outcome(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

// An outcome without names is refused, as is a name that is empty or holds a slash. Upper case and
// underscores are accepted here, unlike in run ids.
TEST(MemberOutcome, SkippedNamesAreChecked) {
  EXPECT_FALSE(new_skipped_outcome({}).has_value());
  EXPECT_FALSE(new_skipped_outcome({"a/b"}).has_value());
  EXPECT_FALSE(new_skipped_outcome({""}).has_value());
  EXPECT_TRUE(new_skipped_outcome({"A-b_9"}).has_value());
}

TEST(MemberOutcome, LivenessRuleWordsAreExact) {
  EXPECT_EQ(parse_liveness_rule("signalled"), LivenessRule::Signalled);
  EXPECT_EQ(parse_liveness_rule("activity"), LivenessRule::Activity);
  EXPECT_EQ(parse_liveness_rule("activity "), std::nullopt);
  EXPECT_EQ(parse_liveness_rule("ACTIVITY"), std::nullopt);
}

// The recorded form of a death has room for the rule alone, so the detail "stalled" is dropped. An
// unstartable outcome keeps its reason.
TEST(MemberOutcome, EngineOutcomeKeepsOnlyTheRuleOfADeath) {
  FailureDisposition disposition;
  disposition.rule = LivenessRule::Activity;
  disposition.detail = "stalled";
  EXPECT_EQ(outcome_for_record(engine_outcome::Died{disposition}),
            MemberOutcome(outcome::Died{LivenessRule::Activity}));
  EXPECT_EQ(outcome_for_record(engine_outcome::Unstartable{"no"}),
            MemberOutcome(outcome::Unstartable{"no"}));
  EXPECT_EQ(outcome_for_record(engine_outcome::Incomplete{}), MemberOutcome(outcome::Incomplete{}));
}

}  // namespace
}  // namespace tessaloom
