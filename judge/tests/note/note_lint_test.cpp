/*
 * Checks which note texts the lint accepts and the exact warning it gives for the others. The
 * helpers rebuild each kind of warning around the quoted phrase, and a table pairs note texts with
 * the warning expected. An accepted note comes back trimmed; a refused one comes back unchanged
 * with a single warning, that of the first check that fires.
 */
#include "judge/note/note_lint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorel {
namespace {

// Starts with the closing quote and bracket because `defers` puts the quoted phrase in front of
// it.
constexpr std::string_view kDefers =
    "'). A criterion the judge has to reconstruct is one it reconstructs as a wording demand. "
    "State the property here, in full.";
constexpr std::string_view kCommand =
    "'). Criteria state properties; a judge fails the spelling of a command.";

// `phrase` is the lint's own lowercase form, not the note's spelling: `PR is merged` is quoted as
// `pr is merged`, and `deployment` as `deploy`.
std::string dispatch(std::string_view phrase) {
  return "it names '" + std::string(phrase) +
         "' — that is work the dispatch cannot do, so finished work fails against it. State the "
         "worker-side precondition instead.";
}
std::string defers(std::string_view quote) {
  return "it defers its content to prose elsewhere ('" + std::string(quote) + std::string(kDefers);
}
std::string wording(std::string_view quote) {
  return "it demands a particular string ('" + std::string(quote) +
         "') rather than a particular property. The property can be met and the wording failed.";
}
std::string version(std::string_view literal) {
  return "it names a version literal ('" + std::string(literal) +
         "'). A release published between this note being written and the work being judged "
         "makes finished work fail against it. State the property that version stands in for.";
}
// The added space is part of the quote, so `cargo` gives `('cargo ')`.
std::string shell(std::string_view word) {
  return "it names a shell invocation ('" + std::string(word) + " " + std::string(kCommand);
}

TEST(NoteLintTest, AcceptsATrimmedPropertyAndRefusesBlanks) {
  EXPECT_EQ(lint_note(" the tests pass "), (NoteLint{NoteLint::Accepted{"the tests pass"}}));
  const std::string blank =
      "it is blank, which is a bar nobody can clear. State the property the finished work must "
      "have.";
  EXPECT_EQ(lint_note(""), (NoteLint{NoteLint::Refused{"", blank}}));
  EXPECT_EQ(lint_note("   "), (NoteLint{NoteLint::Refused{"   ", blank}}));
}

TEST(NoteLintTest, RefusesWithTheFirstCheckThatFires) {
  struct Case {
    std::string text;
    // Empty means that the note must be accepted; the loop below relies on this.
    std::string warning;
  };
  // `verbatim, deploy it` shows the order: the dispatch check wins although `verbatim` stands
  // first. A letter directly before a version hides it, so `x1.2.3` passes, but a hyphen does not.
  // A command name needs backticks around it and a word after it, so `run cargo test` passes. It
  // must also be a whole word, which lets `xgit` through. `npm` between two quoted pieces is still
  // refused, and `&&` is refused without any backticks.
  const Case cases[] = {
      {"Ship after the PR is merged", dispatch("pr is merged")},
      {"the docs describe the deployment", dispatch("deploy")},
      {"verbatim, deploy it", dispatch("deploy")},
      {"Format the report as described in the ticket", defers("as described")},
      {"Matches the wording above", defers("the wording above")},
      {"as described", defers("as described")},
      {"quote it exactly as stated", defers("as stated")},
      {"answer per the above", defers("per the above")},
      {"write it in the form below", defers("in the form below")},
      {"the layout as set out in the plan", defers("as set out")},
      {"the layout as set by the plan", ""},
      {"Use the exact words from the brief", wording("the exact words")},
      {"copy it verbatim", wording("verbatim")},
      {"word for word", wording("word for word")},
      {"requires v2.3.1 or later", version("v2.3.1")},
      {"pin >= 1.4 in the manifest", version(">= 1.4")},
      {"release-1.2.3", version("1.2.3")},
      {"x1.2.3", ""},
      {"ships 1.2.3-rc.1 first", version("1.2.3-rc.1")},
      {"built as 1.4.0+build.7", version("1.4.0+build.7")},
      {"needs v1.2 at least", version("v1.2")},
      {"keep ^ 2.0 compatibility", version("^ 2.0")},
      {"`just check` passes", "it names a `just` invocation ('just " + std::string(kCommand)},
      {"`cargo test` passes", shell("cargo")},
      {"run cargo test", ""},
      {"`cargo` is configured", ""},
      {"`npm` is present", ""},
      {"build && test",
       "it names a chained shell command ('&&'). Criteria state properties; a "
       "judge fails the spelling of a command."},
      {"`a` then npm test `b`", shell("npm")},
      {"`the tool: git status` works", shell("git")},
      {"`xgit status` works", ""},
  };
  for (const Case& c : cases) {
    NoteLint lint = lint_note(c.text);
    if (c.warning.empty()) {
      EXPECT_TRUE(lint.accepted()) << c.text;
    } else {
      EXPECT_EQ(lint, (NoteLint{NoteLint::Refused{c.text, c.warning}})) << c.text;
    }
  }
}

// The quote in the warning is in lowercase with a plain space, while the refused text keeps its
// capitals and its dash.
TEST(NoteLintTest, WordsFollowUnicodeLettersAndCase) {
  // A capital letter outside ASCII lowers like any other; an em dash separates words.
  EXPECT_EQ(lint_note("ÉTÉ AS—STATED"),
            (NoteLint{NoteLint::Refused{"ÉTÉ AS—STATED", defers("as stated")}}));
  // A letter outside ASCII is a word character, so digits after it are not a version literal.
  EXPECT_TRUE(lint_note("é1.2.3").accepted());
}

}  // namespace
}  // namespace vantorel
