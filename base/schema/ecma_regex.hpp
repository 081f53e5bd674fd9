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

  // The instructions of the compiled program. A search usually takes time in proportion to the
  // text alone, but RE2 leaves its fast engine for one that visits each instruction at each byte
  // when the pattern's states multiply (a counted repetition an unanchored search may enter at
  // every position: `a.{0,300}c`), so this bounds what a search may cost per byte.
  std::size_t program_size() const;

 private:
  explicit EcmaRegex(std::shared_ptr<const re2::RE2> regex);
  std::shared_ptr<const re2::RE2> regex_;
};

// The RE2 form of an ECMA-262 pattern: `.` stops at every line terminator, `\s` covers the Unicode
// white space, `\uXXXX` and `\u{...}` become code points, named groups take RE2's spelling,
// property sets RE2 lacks (`\p{Cased_Letter}`, the unassigned in `\p{Other}`) are built from the
// ones it has, a class with a member RE2 cannot write inside one (`[\s\S]`) becomes an
// alternation, a negated one the sets left outside all of its members (`[^\s\p{C}]`), and `\B`
// holds only between characters. The error names the construct that cannot be honoured.
std::expected<std::string, std::string> translate_ecma_regex(std::string_view pattern);

}  // namespace base
