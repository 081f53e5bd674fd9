#pragma once

#include <bitset>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/schema/counted_group.hpp"

namespace re2 {
class RE2;
}

namespace base {

// What one search of a pattern did, beyond its verdict: whether RE2 could keep to its fast engine
// (a cached automaton that reads each byte once) or left it, and how often that engine's cache
// filled with states and was emptied, with the bytes of states it had built each time.
struct RegexSearch {
  bool matched = false;
  bool left_fast_engine = false;
  // False when the search kept to the fast engine and stopped where RE2 left it: `matched` then
  // tells nothing.
  bool finished = true;
  std::size_t cache_refills = 0;
  std::size_t state_bytes = 0;  // the states built before each emptying, in bytes, summed
  // For a pattern read by counting (see EcmaRegex::counts_its_group): the steps the read took.
  std::size_t steps = 0;
};

// Which of RE2's engines a search may use: the fast one only (a cached automaton that reads each
// byte once; the search stops where RE2 would leave it), or any, the slower one (which follows
// every place of the program through each byte) where the fast one gives up.
enum class RegexEngines { fast, any };

// What a pattern's own text tells of the work a search of it may do, so that a reader can price a
// search before it runs and choose how to run it.
struct PatternShape {
  // How many places of the program a search may be at once, at most: what each byte costs once
  // RE2 leaves its fast engine (or builds a new state for it) and follows every place instead.
  // A pattern anchored at the start and read once moves one place at a time; a counted
  // repetition that an unanchored search (or a loop before it) may enter at every byte can hold a
  // place in each of its copies (`a.{0,300}c`: about 300).
  std::size_t width = 1;
  // The same for a search that tries one starting place only: `a.{0,300}c` moves one place at a
  // time from a given start, so its states are few.
  std::size_t anchored_width = 1;
  // The most characters a match may span, when that is bounded (`a.{0,300}c`: 302); none for a
  // pattern with `*`, `+` or an open count.
  std::optional<std::size_t> longest_match;
  // The fewest characters a match spans.
  std::size_t shortest_match = 0;
  // Every byte a match may start with, and every byte it may end with (supersets); all of them
  // when a match may be empty.
  std::bitset<256> first_bytes;
  std::bitset<256> last_bytes;
  // Every byte a match may hold (a superset): a match from a start reaches no further than the
  // first byte outside them.
  std::bitset<256> inner_bytes;
  // Every match holds one of these bytes (all of them when nothing is known): `@` for an e-mail
  // address.
  std::bitset<256> needed_bytes;
  // A match may be empty.
  bool matches_empty = false;
  // Every branch starts with `^`: a match starts at the start of the text or nowhere.
  bool starts_anchored = false;
  // The pattern has `\B`, so RE2 runs it from the start of the text a character at a time: it
  // cannot be tried from one starting place.
  bool moves_by_character = false;
  // For a pattern of one branch starting with `^`: the characters it must start with.
  std::string literal_prefix;
};

// A regular expression in the syntax JSON Schema's `pattern` and `patternProperties` use (the
// ECMA-262 dialect, read as Unicode text), run by RE2: matching takes linear time and no
// recursion, so neither a hostile pattern nor a long text can exhaust the stack. Constructs RE2
// cannot run (backreferences, lookaround) are refused when compiling, never approximated.
// Copies share the compiled program, and so does every pattern of the process with the same
// text while one of them lives (own_copy gives one a program of its own). A pattern written as
// only its repetition (`(?:X)+`) is searched for as X, which a text holds where it holds the
// pattern; `^(?:X)$`, `^(X)$` and `^(?<name>X)$` are read as `^X$`; and `^PX{m,n}$`, where P is
// characters each written once, is run as `^PX*$` and a count of the text's characters, so the
// program holds one copy of X (the count going up to 100,000). A sequence of atoms around one
// group under a large count (`^(?:\S+\s+){0,299}\S+$`) is read without RE2's program, by
// counting (see CountedGroup), and so is a pattern RE2 cannot run for its counts (a count past
// 1000 on a single atom, `a.{0,5000}c`, read as one on a group of it; a program past what RE2
// compiles in a few tenths of a second) where it has that form; any other such pattern is refused
// at once.
class EcmaRegex {
 public:
  // The compiled pattern, or why it cannot be honoured ("lookahead `(?=` is not supported").
  static std::expected<EcmaRegex, std::string> compile(std::string_view pattern);

  // Whether the pattern matches anywhere in `text` (patterns are not anchored implicitly).
  bool search(std::string_view text) const;

  // Whether the pattern matches within bytes `begin` to `end` of `text`, the rest of the text
  // being what assertions at either end see (`^` does not hold at a `begin` past the start, `$`
  // does not hold at an `end` before the end, `\b` looks at the bytes beyond), so a match found
  // there is one in the whole text; with what RE2 did to find out. Searches over windows of a
  // long text let a caller pay for each before it is read.
  RegexSearch search_window(std::string_view text, std::size_t begin, std::size_t end,
                            RegexEngines engines = RegexEngines::any) const;

  // Whether a match of the pattern starts at byte `start` of `text` (assertions seeing the whole
  // text), with what RE2 did to find out. From one starting place RE2's automaton has few states
  // even where an unanchored search of the same pattern would build one for nearly every byte.
  RegexSearch match_at(std::string_view text, std::size_t start,
                       RegexEngines engines = RegexEngines::any) const;

  // Whether the pattern is read by counting its group's iterations rather than by RE2's engines:
  // its reads are then count_search's, which pays for what it does as it does it.
  bool counts_its_group() const { return counted_group_.has_value(); }

  // For a pattern that counts its group: whether it matches anywhere in `text`, in at most
  // `step_limit` steps (`finished` false when they ran out first), with the steps it took.
  RegexSearch count_search(std::string_view text, std::size_t step_limit) const;

  // The same pattern with a program of its own, whose automaton holds only the states its own
  // searches build: what RE2 reports of a search of it (the cache filling, the fast engine given
  // up) is that search's own work, not that of searches by others sharing the program.
  EcmaRegex own_copy() const;

  // The instructions of the compiled program.
  std::size_t program_size() const;

  // The bytes of states RE2's automaton for the pattern keeps before its cache fills: what it
  // builds, at most, before it reports emptying the cache.
  std::size_t automaton_memory() const { return automaton_memory_; }

  // See PatternShape; the widths never exceed the program's instructions.
  const PatternShape& shape() const { return shape_; }
  std::size_t width() const { return shape_.width; }

 private:
  // The characters a text must have when the pattern is one counted character, `^X{m,n}$`: RE2
  // then runs `^X*$`, whose program holds one copy of X instead of n.
  struct CharacterCount {
    std::size_t least = 0;
    std::optional<std::size_t> most;
  };

  EcmaRegex(std::shared_ptr<const re2::RE2> regex, PatternShape shape,
            std::optional<CharacterCount> count);
  EcmaRegex(CountedGroup counted_group, PatternShape shape);
  bool holds_count(std::string_view text) const;
  RegexSearch run(std::string_view text, std::size_t begin, std::size_t end, bool anchored,
                  RegexEngines engines) const;
  RegexSearch counted_read(std::string_view text, std::size_t begin, std::size_t end,
                           bool anchored, std::size_t step_limit) const;

  std::shared_ptr<const re2::RE2> regex_;
  PatternShape shape_;
  std::optional<CharacterCount> count_;
  std::optional<CountedGroup> counted_group_;
  std::size_t automaton_memory_ = 0;
};

// What the text of an ECMA-262 pattern (one the translator accepts) tells of a search of it: see
// PatternShape (the widths before the program's size bounds them).
PatternShape ecma_pattern_shape(std::string_view pattern);
std::size_t ecma_pattern_width(std::string_view pattern);

}  // namespace base
