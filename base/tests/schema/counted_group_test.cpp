// Reads by counting a group's iterations against RE2 reading the same pattern with a copy of the
// group per count, and the limits users write every day at the sizes RE2 cannot start on.
#include "base/schema/counted_group.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/schema/ecma_regex.hpp"
#include "base/schema/ecma_translation.hpp"
#include "base/testing/schema_cost_cases.hpp"

namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Random patterns of the form over a few atoms, with small counts RE2 copies cheaply, and random
// texts over characters the atoms tell apart (a letter beyond ASCII, white space of both kinds,
// a line feed): every read, whole and in windows, from a start or anywhere, agrees with RE2's.
TEST(CountedGroup, AgreesWithRe2OnRandomPatternsAndWindows) {
  const std::vector<std::string> atoms = {"a",   "b",      ".",    "\\s",  "\\S",
                                          "\\w", "\\W",    "[ab]", "[^a]", "\\d",
                                          "é",   "\\p{L}", "\\n",  "-",    "\\u00e9"};
  // Counts with leading zeros mean the numbers they spell; counts from 2 may have a wide most.
  const std::vector<std::string> counts = {"",      "?",    "*",  "+",    "{2}",    "{1,3}",
                                           "{0,2}", "{2,}", "+?", "{02}", "{00,2}", "{1,03}"};
  const std::vector<std::string> group_counts = {"{0,3}",  "{1,4}", "{2}",     "{2,}",
                                                 "{0,}",   "{3,5}", "{1}",     "{0,1}",
                                                 "{0,03}", "{01,}", "{002,5}", "{2,40}"};
  const std::vector<std::string> characters = {"a", "b", " ", "\n", "é", "1", "-", "\xC2\xA0"};
  std::mt19937 random(20261217);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto items = [&](std::size_t most) {
    std::string out;
    const std::size_t n = random() % (most + 1);
    for (std::size_t i = 0; i < n; ++i) out += pick(atoms) + pick(counts);
    return out;
  };
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  std::size_t compared = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string inner = items(3);
    if (inner.empty()) continue;
    // A third of the patterns count a single atom outside any group, read as a group of itself.
    const bool bare = round % 3 == 0;
    const std::string counted_part =
        bare ? pick(atoms) + pick(group_counts) : "(?:" + inner + ")" + pick(group_counts);
    const std::string pattern = std::string(random() % 2 ? "^" : "") + items(2) + counted_part +
                                items(2) + (random() % 2 ? "$" : "");
    SCOPED_TRACE(pattern);
    const auto translated = base::translate_ecma_regex(pattern);
    ASSERT_TRUE(translated.has_value()) << translated.error();
    const re2::RE2 reference(*translated, options);
    ASSERT_TRUE(reference.ok()) << reference.error();
    const std::optional<base::CountedGroup> counted = base::CountedGroup::compile(
        pattern, 0, bare ? base::CountedPart::group_or_atom : base::CountedPart::group);
    ASSERT_TRUE(counted.has_value());
    for (int t = 0; t < 12; ++t) {
      std::string text;
      for (std::size_t n = random() % 10; n > 0; --n) text += pick(characters);
      SCOPED_TRACE(text);
      const bool whole = re2::RE2::PartialMatch(text, reference);
      ASSERT_EQ(counted->read(text, 0, text.size(), false, kNoLimit).matched, whole);
      // A window between character boundaries, searched or tried from its start.
      std::vector<std::size_t> boundaries;
      for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80) {
          boundaries.push_back(at);
        }
      }
      const std::size_t begin = boundaries[random() % boundaries.size()];
      std::size_t end = boundaries[random() % boundaries.size()];
      if (end < begin) end = text.size();
      for (const bool anchored : {false, true}) {
        const bool expected = reference.Match(
            text, begin, end, anchored ? re2::RE2::ANCHOR_START : re2::RE2::UNANCHORED, nullptr, 0);
        ASSERT_EQ(counted->read(text, begin, end, anchored, kNoLimit).matched, expected)
            << begin << ".." << end << (anchored ? " anchored" : "");
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 10'000u);
}

// Counts about the edges of the words the iterations are held in, the text one iteration short,
// exact and one over, read whole and in windows that hold fewer iterations than the count: each
// agrees with RE2.
TEST(CountedGroup, AgreesWithRe2AtWordEdges) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  for (const int count : {32, 63, 64, 65, 127, 128, 129}) {
    const std::string n = std::to_string(count);
    for (const std::string& pattern :
         {"^(?:a b?){" + n + "}$", "^(?:a b?){" + n + ",}$", "^(?:a b?){0," + n + "}$",
          "(?:a b?){" + n + ",}c", "^x?(?:a\\s?){" + n + "}$"}) {
      SCOPED_TRACE(pattern);
      const std::optional<base::CountedGroup> counted = base::CountedGroup::compile(pattern, 32);
      ASSERT_TRUE(counted.has_value());
      const re2::RE2 reference(*base::translate_ecma_regex(pattern), options);
      ASSERT_TRUE(reference.ok()) << reference.error();
      for (const int iterations : {count - 1, count, count + 1}) {
        std::string text;
        for (int i = 0; i < iterations; ++i) text += i % 3 == 0 ? "a b" : "a ";
        for (const std::string& t : {text, text + "c"}) {
          SCOPED_TRACE(t.size());
          EXPECT_EQ(counted->read(t, 0, t.size(), false, kNoLimit).matched,
                    re2::RE2::PartialMatch(t, reference));
          for (const std::size_t end : {t.size() / 2, t.size() - 1}) {
            EXPECT_EQ(counted->read(t, 1, end, false, kNoLimit).matched,
                      reference.Match(t, 1, end, re2::RE2::UNANCHORED, nullptr, 0))
                << "1.." << end;
          }
        }
      }
    }
  }
}

// What is read this way and what is left to RE2; counts past RE2's 1000 compile.
TEST(CountedGroup, TakesOnlyItsForm) {
  struct Case {
    std::string_view pattern;
    bool counted;
  };
  // Items that may each be empty join each to all that follow: edges by the million.
  std::string optional_items = "(?:";
  for (int i = 0; i < 2'000; ++i) optional_items += "a?";
  optional_items += "){32}";
  const Case cases[] = {
      {"^(?:\\S+\\s+){0,299}\\S+$", true},
      {"^(?:[^\\n]*\\n){0,99}[^\\n]*$", true},
      {"(?:\\w+\\W+){50,}", true},
      {"^\\s*(?:\\S+\\s+){0,999}\\S*\\s*$", true},
      {"^(?:[^\\n]{0,80}\\n?){1,500}$", true},
      {"^(?<word>\\S+\\s+){0,40}$", true},
      {"^(?:\\S+\\s+){0,5}$", false},             // a count RE2 copies cheaply
      {"^(?:a|b){0,300}$", false},                // branches
      {"^(?:\\S+\\b){0,300}$", false},            // a boundary
      {"^(?:(?:ab)c){0,300}$", false},            // a group in the group
      {"^(?:\\S+\\s+)+$", false},                 // a repetition without a count
      {"^(?:\\S+\\s+){0,300}(?:x){40}$", false},  // two groups
      {optional_items, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto regex = base::EcmaRegex::compile(c.pattern);
    ASSERT_TRUE(regex.has_value()) << regex.error();
    EXPECT_EQ(regex->counts_its_group(), c.counted);
  }
  // Where RE2 cannot run a pattern (a count past its 1000, a program past the lean one's bound),
  // a count on a single atom is read as one on a group of it, and a group counted fewer than 32
  // times is counted as well; what cannot be counted is refused at once.
  const Case beyond_re2[] = {
      {"a.{0,5000}c", true},
      {"^[\\p{L} ]{1,200}\\.\\s[\\p{L} ]{1,200}$", true},
      {"[\\u{1F600}-\\u{1F64F}]{2,}[ab](?:\\p{L}{0,5}){31}\\t\\P{L}{0,2}$", true},
      {"^(?:ab){0,0002000}$", true},
  };
  for (const Case& c : beyond_re2) {
    SCOPED_TRACE(c.pattern);
    auto regex = base::EcmaRegex::compile(c.pattern);
    ASSERT_TRUE(regex.has_value()) << regex.error();
    EXPECT_EQ(regex->counts_its_group(), c.counted);
  }
  const auto branches = base::EcmaRegex::compile("(?:\\p{L}{300}|\\p{L}{400})x");
  ASSERT_FALSE(branches.has_value());
  EXPECT_EQ(branches.error(),
            "the pattern's program is too large to compile (its counts copy it too many times)");
  EXPECT_FALSE(base::EcmaRegex::compile("a.{0,100001}c").has_value());
  auto large = base::EcmaRegex::compile("^(?:\\S+\\s+){0,4999}\\S+$");
  ASSERT_TRUE(large.has_value()) << large.error();
  EXPECT_TRUE(large->search(base::testing::english_words(5'000)));
  EXPECT_FALSE(large->search(base::testing::english_words(5'001)));
}

// Word and line limits at the sizes users meet, whose RE2 programs hold thousands of copies: the
// verdicts at and past each limit, in steps of the order of the text's characters.
TEST(CountedGroup, ReadsLimitsInStepsOfTheText) {
  using base::testing::english_words;
  struct Case {
    std::string_view pattern;
    std::string text;
    bool matches;
    // Lines of up to 80 characters, each iteration any part of one: the iterations a place may
    // have counted span hundreds, moved together at each character.
    bool wide = false;
  };
  std::string lines = english_words(12);  // 100 lines
  for (unsigned i = 2; i <= 100; ++i) lines += "\n" + english_words(12, i);
  const Case cases[] = {
      {"^(?:\\S+\\s+){0,299}\\S+$", english_words(300), true},
      {"^(?:\\S+\\s+){0,299}\\S+$", english_words(301), false},
      {"^(?:\\S+\\s+){0,299}\\S+$", english_words(3'000), false},
      {"^(?:\\S+\\s+){0,1000}\\S+$", english_words(1'000), true},
      {"^(?:\\S+\\s+){49,}\\S+$", english_words(49), false},
      {"^(?:\\S+\\s+){49,}\\S+$", english_words(3'000), true},
      {"^\\s*(?:\\S+\\s+){0,999}\\S*\\s*$", " " + english_words(1'000) + "\n", true},
      {"^\\s*(?:\\S+\\s+){0,999}\\S*\\s*$", english_words(1'001), false},
      {"^(?:[^\\n]*\\n){0,99}[^\\n]*$", lines, true},
      {"^(?:[^\\n]*\\n){0,99}[^\\n]*$", lines + "\none more", false},
      {"^(?:[^\\n]{0,80}\\n?){1,500}$", lines, true, true},
      {"^(?:[^\\n]{0,80}\\n?){1,500}$", std::string(40'000, 'x') + "y", false, true},
      {"(?:\\w+\\W+){50,}", english_words(49), false},
      {"(?:\\w+\\W+){50,}", english_words(51), true},
      // Thousands of places a match may end at, of which a read looks only at those it is at.
      {"(?:b){32}a{0,2000}", std::string(100'000, 'x'), false},
      {"(?:b){32}a{0,2000}", std::string(100'000, 'x') + std::string(32, 'b'), true},
      // Iterations that may split a word anywhere, or a search from every start: each place
      // keeps the one count as good as all it may have reached, so steps stay per character.
      {"^(?:\\S+\\s*){1,100000}$", english_words(40'000), true},
      {"^(?:\\S+\\s*){1,1000}$", english_words(1'001), false},
      {"(?:\\w+\\W+){5000,}", english_words(4'000), false},
      {"(?:\\w+\\W+){500,}", english_words(4'000), true},
      // Line limits with a width and counts from 2 with a wide most, read from one start: one
      // path at a time settles them, where counting keeps tens of places or whole ranges of
      // counts live at each character.
      {"^(?:[^\\n]{0,80}\\n?){1,2000}$", base::testing::prose_lines_of(1'500, 79), true},
      {"^(?:[^\\n]{0,80}\\n?){1,60}$", base::testing::prose_lines_of(36, 79), true},
      {"^(?:a+){2,100000}$", std::string(100'000, 'a'), true},
      {"^(?:[^\\n]+\\n?){2,100000}$", base::testing::prose_lines(2'000, 50), true},
      {"^(?:\\S+\\s*){2,100000}$", english_words(16'000), true},
      {"^(?:\\S+\\s*){2,100000}$", "w", false},
      // A count of 100,000 over a short text: the state is as large as the text, not the count.
      {"(?:a{0,150}b){1,100000}", "x", false},
      {"(?:a{0,150}b){1,100000}", "aab", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::optional<base::CountedGroup> counted = base::CountedGroup::compile(c.pattern, 32);
    ASSERT_TRUE(counted.has_value());
    const base::CountedGroupRead read = counted->read(c.text, 0, c.text.size(), false, kNoLimit);
    EXPECT_EQ(read.matched, c.matches) << c.text.size() << " bytes";
    if (!c.wide) {
      EXPECT_LT(read.steps, 64 * c.text.size() + 1'000) << c.text.size() << " bytes";
    }
    // Read from one start, the same patterns go along one path at a time first.
    if (c.pattern.starts_with("^") && c.matches) {
      EXPECT_LT(read.steps, 24 * c.text.size() + 2'000) << c.text.size() << " bytes";
    }
  }
  // A limit of steps stops a read unfinished.
  const std::optional<base::CountedGroup> counted =
      base::CountedGroup::compile("^(?:\\S+\\s+){0,299}\\S+$", 32);
  const std::string text = english_words(200);
  const base::CountedGroupRead cut = counted->read(text, 0, text.size(), false, 100);
  EXPECT_FALSE(cut.finished);
}

}  // namespace
