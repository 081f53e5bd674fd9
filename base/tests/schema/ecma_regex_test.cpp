// ECMA-262 patterns on RE2: the constructs that read differently in the two dialects, the ones
// that cannot be run and are refused, and a long text that a backtracking engine would choke on.

#include "base/schema/ecma_regex.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <bitset>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/schema/ecma_translation.hpp"
#include "base/text/utf8.hpp"

namespace {

TEST(EcmaRegex, MatchesAsEcmaScriptDoes) {
  struct Case {
    std::string_view pattern;
    std::string text;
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
      // A count with leading zeros is the number it spells.
      {"^(?:ab){0,030}$", "abab", true},
      {"^(?:ab){0,030}$", "ab{0,030}", false},
      {"^a{02}$", "aa", true},
      {"^a{02}$", "a{02}", false},
      {"^a{01,}b$", "aaab", true},
      {"^a{000,1}$", "", true},
      {"^a{,5}$", "a{,5}", true},  // no least: a literal brace
      // A count outside a group, past RE2's 1000, is read as inside one.
      {"^.{0,5000}$", "", true},
      {"^x.{0,5000}y$", "x" + std::string(5'000, 'a') + "y", true},
      {"^x.{0,5000}y$", "x" + std::string(5'001, 'a') + "y", false},
      {"a\\d{1500}", "a" + std::string(1'500, '7'), true},
      {"a\\d{1500}", "a" + std::string(1'499, '7'), false},
      {"^\\/\\-$", "/-", true},
      {"^[\\b]$", "\b", true},
      {"\\bword\\b", "a word here", true},
      {"^\\0$", std::string("\0", 1), true},
      {"es", "test", true},  // not anchored
      // Classes with a member RE2 writes only outside one.
      {"^[\\s\\S]$", "\n", true},
      {"^[\\s\\S]$", "中", true},
      {"^[\\S]$", " ", false},
      {"^[\\w\\S]$", "\u3000", false},
      {"^[\\w\\S]$", "中", true},
      {"^[^\\S]$", "\u2003", true},
      {"^[^\\S]$", "a", false},
      {"^[^\\S\\n]$", "\n", false},  // white space but a line feed
      {"^[^\\S\\n]$", "\t", true},
      {"^[^\\S\\p{Zs}]$", " ", false},
      {"^[^\\S\\p{Zs}]$", "\u2028", true},
      // Negated classes of sets, each the code points outside all of its members.
      {"^[^\\s\\p{C}]$", "a", true},  // no white space, no other
      {"^[^\\s\\p{C}]$", "中", true},
      {"^[^\\s\\p{C}]$", "!", true},
      {"^[^\\s\\p{C}]$", " ", false},
      {"^[^\\s\\p{C}]$", "\t", false},
      {"^[^\\s\\p{C}]$", "\u00a0", false},
      {"^[^\\s\\p{C}]$", "\u2028", false},
      {"^[^\\s\\p{C}]$", "\ufeff", false},
      {"^[^\\s\\p{C}]$", "\u200b", false},  // Format
      {"^[^\\s\\p{C}]$", "\ue000", false},  // Private_Use
      {"^[^\\s\\p{C}]$", "\u0378", false},  // unassigned
      {"^[^$\\p{Cn}]$", "a", true},
      {"^[^$\\p{Cn}]$", "\n", true},
      {"^[^$\\p{Cn}]$", "\ue000", true},
      {"^[^$\\p{Cn}]$", "$", false},
      {"^[^$\\p{Cn}]$", "\u0378", false},
      {"^[^\\P{LC}\\d]$", "a", true},  // a cased letter
      {"^[^\\P{LC}\\d]$", "ǅ", true},
      {"^[^\\P{LC}\\d]$", "中", false},
      {"^[^\\P{LC}\\d]$", "ʰ", false},
      {"^[^\\P{LC}\\d]$", "1", false},
      {"^[^\\p{C}\\p{Cn}]$", "a", true},
      {"^[^\\p{C}\\p{Cn}]$", " ", true},
      {"^[^\\p{C}\\p{Cn}]$", "\x01", false},
      {"^[^\\p{C}\\p{Cn}]$", "\ue000", false},
      {"^[^\\p{C}\\p{Cn}]$", "\u0378", false},
      {"^[^a\\p{C}]$", "b", true},
      {"^[^a\\p{C}]$", "a", false},
      {"^[^a\\p{C}]$", "\u0378", false},
      {"^[^^a\\S]$", " ", true},  // any white space
      {"^[^^a\\S]$", "\n", true},
      {"^[^^a\\S]$", "\u3000", true},
      {"^[^^a\\S]$", "^", false},
      {"^[^^a\\S]$", "a", false},
      {"^[^^a\\S]$", "b", false},
      {"^[^\\S\\p{C}]$", "\u00a0", true},  // white space but the other
      {"^[^\\S\\p{C}]$", "\t", false},
      {"^[^\\p{L}\\p{C}]$", "1", true},
      {"^[^\\p{L}\\p{C}]$", "a", false},
      {"^[^\\p{Greek}\\p{C}]$", "a", true},
      {"^[^\\p{Greek}\\p{C}]$", "α", false},
      {"^[a^\\S]$", "^", true},  // a caret is a member where it does not negate
      {"^[\\^\\S]$", "^", true},
      {"^[\\w-.]+$", "a-b.c", true},  // a dash beside a class escape is a member
      {"^[\\S-a]$", "-", true},
      {"^[--0]$", "/", true},
      // Property sets RE2 lacks or reads otherwise.
      {"^\\p{Cased_Letter}$", "中", false},  // Other_Letter
      {"^\\p{Cased_Letter}$", "ʰ", false},   // Modifier_Letter
      {"^\\p{LC}$", "ǅ", true},              // Titlecase_Letter
      {"^[\\P{LC}]$", "a", false},
      {"^[\\P{LC}]$", "1", true},
      {"^\\p{C}$", "\u0378", true},  // unassigned
      {"^\\p{Other}$", "\uffff", true},
      {"^\\p{C}$", "\x01", true},
      {"^\\P{C}$", "\u0378", false},
      {"^\\P{C}$", "a", true},
      {"^[^\\p{C}]$", "\u0378", false},
      {"^\\p{Unassigned}$", "\u0378", true},
      {"^\\p{gc=Cn}$", "a", false},
      {"^\\p{Combining_Mark}$", "\u0301", true},
      {"^\\p{Script=Greek}$", "α", true},
      // `\w` is ASCII, so no position of "aéa" lies between two characters of one kind, and
      // none lies inside a character.
      {"\\B", "aéa", false},
      {"\\B", "ab", true},
      {"\\B", "é", true},
      {"a\\B", "aé", false},
      {"é\\B", "éé", true},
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
      {"\\p{sc=Lu}", "unknown script `Lu`"},
      {"\\p{gc=Greek}", "unknown general category `Greek`"},
      {"\\q", "invalid escape `\\q`"},
      {"abc\\", "the pattern ends with a lone `\\`"},
      {"[abc", "missing `]` at the end of a character class"},
      {"\\uD800", "a lone surrogate escape cannot match UTF-8 text"},
      {"\\p{Script_Extensions=Greek}", "unicode property `Script_Extensions` is not supported"},
      {"^a{5,2}$", "numbers out of order in the count `{5,2}`"},
      {"(?:ab){10,9}", "numbers out of order in the count `{10,9}`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto regex = base::EcmaRegex::compile(c.pattern);
    ASSERT_FALSE(regex.has_value());
    EXPECT_EQ(regex.error(), c.error);
  }
  // What RE2 itself refuses is reported in its words; a count past what counting takes is one.
  EXPECT_FALSE(base::EcmaRegex::compile("a{200000}").has_value());
  EXPECT_FALSE(base::EcmaRegex::compile("(a").has_value());
}

TEST(EcmaRegex, LongTextsRunInLinearTime) {
  auto regex = base::EcmaRegex::compile("^(a|aa)*(b|c)$");
  ASSERT_TRUE(regex.has_value());
  const std::string text(1 << 20, 'a');
  EXPECT_FALSE(regex->search(text));
  EXPECT_TRUE(regex->search(text + "c"));
}

// The places a search may be at once, which prices each byte once RE2 leaves its fast engine: one
// for a pattern anchored at its start and read once, whatever its counted repetitions; a place in
// each copy of a counted repetition that an unanchored search, or a loop before it, enters anew
// at every byte.
TEST(EcmaRegex, WidthCountsThePlacesASearchMayBeAt) {
  struct Case {
    std::string_view pattern;
    std::size_t width;
  };
  const Case cases[] = {
      {"^.{0,1000}$", 1},
      {"^[\\p{L}\\p{N} .,'-]{1,200}$", 1},
      {"^(?:ab|cd){3}x$", 5},
      {"\\p{L}", 1},
      {"^a*b$", 2},
      {"a.{0,300}c", 302},
      {"a[ab]{20}c", 22},
      {"https?://[^\\s]{1,200}\\.pdf", 212},
      {"^(a|b)*c(a|b){20}$", 43},
      {"^a{2,}b{5}", 6},
      {"^x|y{50}", 51},
      {"a{,5}", 5},  // a literal brace: four atoms
      {"((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((a))))))))))))))))))))))))"
       "))))))))))))))))))))))))))))))))))))))))))",
       std::numeric_limits<std::size_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(base::ecma_pattern_width(c.pattern), c.width);
  }
}

}  // namespace

// What a pattern's text tells a reader before any search: the most characters a match spans,
// whether it may be empty or starts only at the start, the literal it must start with, and the
// bytes a match may start and end with (supersets: a class beyond ASCII may start with any lead
// byte and end with any continuation byte).
TEST(EcmaRegex, ShapeTellsWhatAMatchMayTouch) {
  struct Case {
    std::string_view pattern;
    std::optional<std::size_t> longest;
    bool empty;
    bool anchored;
    std::string_view prefix;
    std::string_view first;   // every ASCII byte a match may start with
    std::string_view last;    // every ASCII byte a match may end with
    bool wide_first = false;  // it may also start with a byte beyond ASCII
  };
  const Case cases[] = {
      {"a.{0,300}c", 302, false, false, "", "a", "c"},
      {"a[ab]{20}[cd]", 22, false, false, "", "a", "cd"},
      {"[A-Z].{0,200}\\?", 202, false, false, "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "?"},
      {"^key-07[0-9]{4}$", 10, false, true, "key-07", "k", "0123456789"},
      {"^\\.x-\\d", 4, false, true, ".x-", ".", "0123456789"},
      {"^ab*c", std::nullopt, false, true, "a", "a", "c"},
      {"^(ab)c", 3, false, true, "", "a", "c"},
      {"x?y{0,3}", 4, true, false, "", "", ""},
      {"(?:ab|c)d|e", 3, false, false, "", "ace", "de"},
      {"[a-c-]z|[\\d-x]", 2, false, false, "", "-0123456789abcx", "-0123456789xz"},
      {"\\bfoo\\b|^$", 3, true, false, "", "", ""},
      {"é{2}", 2, false, false, "", "", "", true},
      {"[^a]b", 2, false, false, "", "", "b", true},
      {"\\u0041\\x42\\cC", 3, false, false, "", "A", "\x03"},
  };
  auto ascii = [](const std::bitset<256>& bytes) {
    std::string out;
    for (std::size_t b = 0; b < 128; ++b) {
      if (bytes[b]) out.push_back(static_cast<char>(b));
    }
    return out;
  };
  auto beyond_ascii = [](const std::bitset<256>& bytes) {
    for (std::size_t b = 128; b < 256; ++b) {
      if (bytes[b]) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const base::PatternShape shape = base::ecma_pattern_shape(c.pattern);
    EXPECT_EQ(shape.longest_match, c.longest);
    EXPECT_EQ(shape.matches_empty, c.empty);
    EXPECT_EQ(shape.starts_anchored, c.anchored);
    EXPECT_EQ(shape.literal_prefix, c.prefix);
    if (c.empty) {
      EXPECT_TRUE(shape.first_bytes.all());
      EXPECT_TRUE(shape.last_bytes.all());
      continue;
    }
    if (!c.wide_first || !c.first.empty()) {
      EXPECT_EQ(ascii(shape.first_bytes), c.first);
    }
    EXPECT_EQ(beyond_ascii(shape.first_bytes), c.wide_first);
    if (!c.last.empty()) {
      EXPECT_EQ(ascii(shape.last_bytes), c.last);
    }
  }
  // What bounds a match's reach in a text: the bytes it may hold, one of which it must hold, and
  // its fewest characters.
  const base::PatternShape email =
      base::ecma_pattern_shape("[\\w.+-]{1,64}@[\\w-]{1,63}\\.[\\w.]{2,63}");
  EXPECT_EQ(ascii(email.needed_bytes), "@");
  EXPECT_EQ(ascii(email.inner_bytes),
            "+-.0123456789@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(email.shortest_match, 6u);
  EXPECT_EQ(base::ecma_pattern_shape("\\w{41}").shortest_match, 41u);
  EXPECT_TRUE(base::ecma_pattern_shape("a?|b").needed_bytes.all());
  EXPECT_EQ(ascii(base::ecma_pattern_shape("(?:ab|cd)x?").needed_bytes), "ac");
  EXPECT_FALSE(base::ecma_pattern_shape("a.{0,9}").inner_bytes['\n']);
  EXPECT_TRUE(base::ecma_pattern_shape("é").inner_bytes[0xa9]);  // its continuation byte
  // From one starting place a counted repetition of one character is at one place at a time.
  EXPECT_EQ(base::ecma_pattern_shape("a.{0,300}c").anchored_width, 3u);
  EXPECT_EQ(base::ecma_pattern_shape("a.{0,300}c").width, 302u);
}

// A class, a property and their negations start with the bytes their characters start with, as
// RE2 matches them: every byte some character of theirs starts with, and no other. Before, every
// property and negated class could start with any byte, so a pattern opening with `\p{Lu}` was
// tried from every byte of a text of lower-case letters.
TEST(EcmaRegex, ClassesStartWithTheBytesTheirCharactersStartWith) {
  // For each byte, the text of every character whose UTF-8 form starts with it.
  std::vector<std::string> starting_with(256);
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    std::string bytes;
    base::append_utf8(bytes, c);
    starting_with[static_cast<unsigned char>(bytes[0])] += bytes;
  }
  for (const std::string_view atom :
       {"\\p{Lu}", "\\P{Lu}", "\\p{Ll}", "\\p{Greek}", "\\p{Script=Han}", "\\p{Letter}", "\\p{C}",
        "\\p{Cn}", "[\\p{L}\\p{N} .,'-]", "[^\\p{L}\\p{N}]", "[^a-z]", "[^\\s]", "\\s", "\\S",
        "\\W", "\\D", "[^\\P{Lu}]", "[\\u0100-\\u{1F600}]", "[^\\x00-\\u07ff]"}) {
    SCOPED_TRACE(atom);
    const auto translated = base::translate_ecma_regex(atom);
    ASSERT_TRUE(translated.has_value()) << translated.error();
    const re2::RE2 regex(*translated);
    ASSERT_TRUE(regex.ok()) << regex.error();
    const std::bitset<256> first = base::ecma_pattern_shape(atom).first_bytes;
    for (std::size_t byte = 0; byte < 256; ++byte) {
      const bool starts =
          !starting_with[byte].empty() && re2::RE2::PartialMatch(starting_with[byte], regex);
      EXPECT_EQ(first[byte], starts) << "byte " << byte;
    }
  }
}

// A whole pattern of one counted character, `^X{m,n}$`, is run as `^X*$` and a count of the
// text's characters: its program holds one copy of X, and its verdicts are those of the pattern
// as written, at both ends of the count and past them.
TEST(EcmaRegex, OneCountedCharacterIsCountedNotCopied) {
  auto counted = base::EcmaRegex::compile("^[\\p{L}\\p{N} .,'-]{1,200}$");
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_LT(counted->program_size(), 5'000u);
  EXPECT_TRUE(counted->search("Ana Lima 7"));
  EXPECT_TRUE(counted->search(std::string(200, 'a')));
  EXPECT_FALSE(counted->search(std::string(201, 'a')));
  EXPECT_TRUE(counted->search(std::string("\xC3\xA9") + std::string(199, 'x')));  // 200 characters
  EXPECT_FALSE(counted->search(""));
  EXPECT_FALSE(counted->search("Ana!"));
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  const Case cases[] = {
      {"^a{2,3}$", "a", false},        {"^a{2,3}$", "aa", true},      {"^a{2,3}$", "aaa", true},
      {"^a{2,3}$", "aaaa", false},     {"^.{2}$", "éé", true},        {"^.{2}$", "é\n", false},
      {"^(?:a|b){2,}$", "abba", true}, {"^(?:a|b){2,}$", "a", false}, {"^\\d{0,2}$", "", true},
      {"^a{2}?$", "aa", true},         {"^(ab){1,2}$", "abab", true}, {"^(ab){1,2}$", "aba", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto regex = base::EcmaRegex::compile(c.pattern);
    ASSERT_TRUE(regex.has_value()) << regex.error();
    EXPECT_EQ(regex->search(c.text), c.matches) << c.text;
  }
  // Counts past RE2's 1000 are the text's to count, up to what counting takes.
  auto long_count = base::EcmaRegex::compile("^a{2000}$");
  ASSERT_TRUE(long_count.has_value()) << long_count.error();
  EXPECT_TRUE(long_count->search(std::string(2'000, 'a')));
  EXPECT_FALSE(long_count->search(std::string(2'001, 'a')));
  EXPECT_FALSE(base::EcmaRegex::compile("^a{200000}$").has_value());
}

// Anchored sequences of characters written once before a counted character, whole or in a group,
// are counted the same way; a pattern that is only its repetition is searched for as what it
// repeats. Each keeps the verdicts of the pattern as written.
TEST(EcmaRegex, CountedSequencesAndRepetitionsHoldOneCopy) {
  for (const std::string_view pattern :
       {"^[\\p{L}][\\p{L} ]{0,199}$", "^Name: [\\p{L} ]{1,200}$", "^(?:[\\p{L} ]{1,200})$"}) {
    SCOPED_TRACE(pattern);
    auto regex = base::EcmaRegex::compile(pattern);
    ASSERT_TRUE(regex.has_value()) << regex.error();
    EXPECT_LT(regex->program_size(), 5'000u);
  }
  auto repeated = base::EcmaRegex::compile("(?:a[ab]{140}c)+");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->shape().longest_match, 142u);
  struct Case {
    std::string_view pattern;
    std::string text;
    bool matches;
  };
  const std::string letters(199, 'a');
  const Case cases[] = {
      {"^[\\p{L}][\\p{L} ]{0,199}$", "Ana Lima", true},
      {"^[\\p{L}][\\p{L} ]{0,199}$", " Ana", false},
      {"^[\\p{L}][\\p{L} ]{0,199}$", "A", true},
      {"^[\\p{L}][\\p{L} ]{0,199}$", "", false},
      {"^[\\p{L}][\\p{L} ]{0,199}$", "É" + letters, true},  // 200 characters
      {"^[\\p{L}][\\p{L} ]{0,199}$", "É" + letters + "a", false},
      {"^Name: [\\p{L} ]{1,200}$", "Name: Ana", true},
      {"^Name: [\\p{L} ]{1,200}$", "Name: ", false},
      {"^Name: [\\p{L} ]{1,200}$", "name: Ana", false},
      {"^Name: [\\p{L} ]{1,200}$", "Name: a" + letters, true},
      {"^Name: [\\p{L} ]{1,200}$", "Name: aa" + letters, false},
      {"^(?:[\\p{L} ]{1,200})$", "Ana Lima", true},
      {"^(?:[\\p{L} ]{1,200})$", "", false},
      {"^(?:[\\p{L} ]{1,200})$", "aa" + letters, false},
      {"^(?:a|b)$", "b", true},  // a group with branches is left as it is
      {"^(a)(b)$", "ab", true},
      {"^(ab{2})$", "abb", true},
      {"^(?<day>\\d{4}-\\d{2}-\\d{2})$", "2024-01-02", true},  // a name is not matched
      {"^(?<day>\\d{4}-\\d{2}-\\d{2})$", "2024-01-0", false},
      {"^(?<w>[\\p{L} ]{1,3})$", "Ana", true},
      {"^(?<w>[\\p{L} ]{1,3})$", "Anaé", false},
      {"^ab{2,3}$", "abb", true},
      {"^ab{2,3}$", "ab", false},
      {"^ab{2,3}$", "abbbb", false},
      {"^a.b{0,2}$", "aébb", true},
      {"^a*b{0,2}$", "aab", true},  // a repeated first part is not counted
      {"(?:a[ab]{3}c)+", "xxabbbcx", true},
      {"(?:a[ab]{3}c)+", "abbbbc", false},
      {"(?:ab|c)+?", "xcx", true},
      {"(?:ab){1,3}", "xab", true},
      {"(?:ab){2,3}", "xab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto regex = base::EcmaRegex::compile(c.pattern);
    ASSERT_TRUE(regex.has_value()) << regex.error();
    EXPECT_EQ(regex->search(c.text), c.matches) << c.text;
  }
}
