#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace base {

// What one search of a pattern did, beyond its verdict: whether RE2 could keep to its fast engine
// (a cached automaton that reads each byte once) or left it, and how often that engine's cache
// filled with states and was emptied, each time having built a cache-full of states first.
struct RegexSearch {
  bool matched = false;
  bool left_fast_engine = false;
  std::size_t cache_refills = 0;
  std::size_t states_per_refill = 0;  // the states the cache held when last emptied
};

// A regular expression in the syntax JSON Schema's `pattern` and `patternProperties` use (the
// ECMA-262 dialect, read as Unicode text), run by RE2: matching takes linear time and no
// recursion, so neither a hostile pattern nor a long text can exhaust the stack. Constructs RE2
// cannot run (backreferences, lookaround) are refused when compiling, never approximated.
class EcmaRegex {
 public:
  // The compiled pattern, or why it cannot be honoured ("lookahead `(?=` is not supported").
  static std::expected<EcmaRegex, std::string> compile(std::string_view pattern);

  // Whether the pattern matches anywhere in `text` (patterns are not anchored implicitly).
  bool search(std::string_view text) const;

  // Whether the pattern matches anywhere in the first `end` bytes of `text`, the rest of the text
  // being what assertions at `end` see (`$` does not hold there, `\b` looks at the next byte), so a
  // match found there is one in the whole text; with what RE2 did to find out. Several searches
  // over growing prefixes let a caller learn how a text costs before reading all of it.
  RegexSearch search_prefix(std::string_view text, std::size_t end) const;

  // The instructions of the compiled program.
  std::size_t program_size() const;

  // How many places of the program a search may be at once, at most: what each byte costs once
  // RE2 leaves its fast engine (or builds a new state for it) and follows every place instead.
  // A pattern anchored at the start and read once moves one place at a time; a counted
  // repetition that an unanchored search (or a loop before it) may enter at every byte can hold a
  // place in each of its copies (`a.{0,300}c`: about 300).
  std::size_t width() const { return width_; }

 private:
  EcmaRegex(std::shared_ptr<const re2::RE2> regex, std::size_t width);
  std::shared_ptr<const re2::RE2> regex_;
  std::size_t width_ = 1;
};

// The places a search of an ECMA-262 pattern (one the translator accepts) may be at once: see
// EcmaRegex::width.
std::size_t ecma_pattern_width(std::string_view pattern);

// The RE2 form of an ECMA-262 pattern: `.` stops at every line terminator, `\s` covers the Unicode
// white space, `\uXXXX` and `\u{...}` become code points, named groups take RE2's spelling,
// property sets RE2 lacks (`\p{Cased_Letter}`, the unassigned in `\p{Other}`) are built from the
// ones it has, a class with a member RE2 cannot write inside one (`[\s\S]`) becomes an
// alternation, a negated one the sets left outside all of its members (`[^\s\p{C}]`), and `\B`
// holds only between characters. The error names the construct that cannot be honoured.
std::expected<std::string, std::string> translate_ecma_regex(std::string_view pattern);

}  // namespace base
