/*
 * Checks two small command-line helpers through plain inputs and results: the decision whether to
 * colour output, made from environment values and whether the output is a terminal, and the
 * suggestion of a known word for a mistyped one. The colour inputs are passed in as values, so no
 * case touches the real environment.
 */
#include <gtest/gtest.h>

#include "base/cmdline/color_choice.hpp"
#include "base/cmdline/suggest.hpp"

namespace base::cmdline {
namespace {

TEST(ColorChoice, HonoursTheConventionsInOrder) {
  struct Case {
    const char* why;
    // Filled by position: NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM, then whether the output is a
    // terminal. `nullopt` stands for an unset variable, which differs from an empty one.
    ColorInputs in;
    bool color;
  };
  const std::string_view xterm = "xterm-256color";
  const Case cases[] = {
      {"terminal with TERM", {std::nullopt, std::nullopt, std::nullopt, xterm, true}, true},
      {"not a terminal", {std::nullopt, std::nullopt, std::nullopt, xterm, false}, false},
      {"dumb terminal", {std::nullopt, std::nullopt, std::nullopt, "dumb", true}, false},
      {"TERM unset", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}, false},
      {"CLICOLOR asks on a terminal without TERM",
       {std::nullopt, std::nullopt, "1", std::nullopt, true},
       true},
      {"CLICOLOR=0", {std::nullopt, std::nullopt, "0", xterm, true}, false},
      {"forced off a terminal", {std::nullopt, "1", std::nullopt, std::nullopt, false}, true},
      {"forced beats CLICOLOR=0", {std::nullopt, "1", "0", xterm, false}, true},
      {"CLICOLOR_FORCE=0 forces nothing", {std::nullopt, "0", std::nullopt, xterm, false}, false},
      {"NO_COLOR wins", {"1", "1", std::nullopt, xterm, true}, false},
      {"empty NO_COLOR is unset", {"", std::nullopt, std::nullopt, xterm, true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_color(c.in), c.color) << c.why;
}

TEST(Suggest, FindsNearWordsOnly) {
  const std::vector<std::string> verbs = {"run", "validate", "trigger", "reset-timer", "help"};
  // The near words are one slip away: two letters swapped here, one letter left out in the next
  // two.
  EXPECT_EQ(suggest_word("rnu", verbs), "run");
  EXPECT_EQ(suggest_word("valdate", verbs), "validate");
  EXPECT_EQ(suggest_word("reset-timr", verbs), "reset-timer");
  // No verb shares a letter with this word, so nothing is near enough to suggest.
  EXPECT_EQ(suggest_word("xyz", verbs), std::nullopt);
  EXPECT_EQ(suggest_word("", verbs), std::nullopt);
  EXPECT_DOUBLE_EQ(jaro_similarity("same", "same"), 1.0);
  EXPECT_DOUBLE_EQ(jaro_similarity("abc", "xyz"), 0.0);
}

}  // namespace
}  // namespace base::cmdline
