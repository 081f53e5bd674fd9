// ECMA-262 patterns on RE2: the constructs that read differently in the two dialects, the ones
// that cannot be run and are refused, and a long text that a backtracking engine would choke on.

#include "base/schema/ecma_regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EcmaRegex, MatchesAsEcmaScriptDoes) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  const Case cases[] = {
      {"^\\d+$", "123", true},
      {"^\\d+$", "١٢٣", false},  // digits are ASCII only
      {"^\\w$", "é", false},
      {"^.$", "é", true},  // one character, two bytes
      {"^.$", "\n", false},
      {"^.$", "\r", false},
      {"^.$", "\u2028", false},
      {"^\\s$", "\u00a0", true},  // Unicode white space
      {"^\\s$", "\ufeff", true},
      {"^\\S$", "\u3000", false},
      {"^[\\s]$", "\u2003", true},
      {"^\\p{L}+$", "héllo", true},
      {"^\\p{Letter}+$", "héllo", true},
      {"^\\P{L}$", "1", true},
      {"^\\u00e9$", "é", true},
      {"^\\u{1F600}$", "😀", true},
      {"^\\uD83D\\uDE00$", "😀", true},
      {"^\\x41\\cJ$", "A\n", true},
      {"^[^]$", "\n", true},
      {"[]", "anything", false},
      {"^(?<year>\\d{4})-\\d\\d$", "2024-05", true},
      {"^a{$", "a{", true},
      {"^\\/\\-$", "/-", true},
      {"^[\\b]$", "\b", true},
      {"\\bword\\b", "a word here", true},
      {"^\\0$", std::string_view("\0", 1), true},
      {"es", "test", true},  // not anchored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto regex = base::EcmaRegex::compile(c.pattern);
    ASSERT_TRUE(regex.has_value()) << regex.error();
    EXPECT_EQ(regex->search(c.text), c.matches) << c.text;
  }
}

TEST(EcmaRegex, RefusesWhatRe2CannotRun) {
  struct Case {
    std::string_view pattern;
    std::string_view error;
  };
  const Case cases[] = {
      {"a(?=b)", "lookahead `(?=` is not supported"},
      {"a(?!b)", "lookahead `(?!` is not supported"},
      {"(?<=a)b", "lookbehind `(?<=` is not supported"},
      {"(?<!a)b", "lookbehind `(?<!` is not supported"},
      {"(a)\\1", "backreference `\\1` is not supported"},
      {"(?<n>a)\\k<n>", "named backreferences (`\\k<...>`) are not supported"},
      {"[\\S]", "`\\S` inside a character class is not supported"},
      {"\\q", "invalid escape `\\q`"},
      {"abc\\", "the pattern ends with a lone `\\`"},
      {"[abc", "missing `]` at the end of a character class"},
      {"\\uD800", "a lone surrogate escape cannot match UTF-8 text"},
      {"\\p{Script_Extensions=Greek}", "unicode property `Script_Extensions` is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto regex = base::EcmaRegex::compile(c.pattern);
    ASSERT_FALSE(regex.has_value());
    EXPECT_EQ(regex.error(), c.error);
  }
  // What RE2 itself refuses is reported in its words.
  EXPECT_FALSE(base::EcmaRegex::compile("a{2000}").has_value());
  EXPECT_FALSE(base::EcmaRegex::compile("(a").has_value());
}

TEST(EcmaRegex, LongTextsRunInLinearTime) {
  auto regex = base::EcmaRegex::compile("^(a|aa)*(b|c)$");
  ASSERT_TRUE(regex.has_value());
  const std::string text(1 << 20, 'a');
  EXPECT_FALSE(regex->search(text));
  EXPECT_TRUE(regex->search(text + "c"));
}

}  // namespace
