/*
 * Runs matches_wildcard over a table of patterns, texts and expected results. The rows pin the
 * rules: a star stands for any run of bytes, even an empty one, other characters including "?"
 * match only themselves, case counts, and the whole text must match.
 */
#include "bus/bounds/wildcard.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(MatchesWildcard, MatchesWholeTextsWithStars) {
  // For "*a" against "aaaa" the star has to take three letters, so stopping at the first "a" would
  // fail. The last row's characters share their first byte and differ in the second.
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"turn-*", "turn-", true},
      {"turn-*", "turn-started", true},
      {"turn-*", "turn", false},
      {"turn-*", "member-started", false},
      {"*-settled", "graph-settled", true},
      {"*-settled", "member-settled", true},
      {"*-settled", "settled", false},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "ba", false},
      {"a*b", "abx", false},
      {"a*b*c", "aXbYbZc", true},
      {"?", "?", true},
      {"?", "a", false},
      {"Turn-*", "turn-started", false},
      {"**", "x", true},
      {"*a", "aaaa", true},
      {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
      {"*\xC3\xA9", "caf\xC3\xA9", true},
      {"caf*\xC3\xA8", "caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_wildcard(c.pattern, c.text), c.matches)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

}  // namespace
}  // namespace quillmere
