// Wildcard matching of names against patterns with `*`, as event filters use it.
#include "bus/bounds/wildcard.hpp"

#include <cstddef>

namespace quillmere {

// Greedy matching with backtracking to the last star only. It runs over bytes rather than decoded
// characters: every literal of the pattern is a whole character, and a whole character never
// matches from the middle of another one in UTF-8, so the outcome is the same as over characters,
// without decoding either side.
bool matches_wildcard(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  bool have_star = false;
  std::size_t star = 0;
  std::size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      have_star = true;
      star = p;
      mark = t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (have_star) {
      ++mark;
      t = mark;
      p = star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace quillmere
