#pragma once

// Sets of code points as ranges, and the Unicode sets RE2 knows by name. Internal to the schema
// module.

#include <bitset>
#include <optional>
#include <string_view>
#include <vector>

namespace base {

// The code points from `first` to `last`, both included.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// A set of code points: sorted, disjoint ranges that do not touch.
using CodePointSet = std::vector<CodePointRange>;

// `ranges` in any order, overlapping or not, as a set.
CodePointSet normalized(CodePointSet ranges);

// Every code point (up to U+10FFFF) that `set` does not hold.
CodePointSet complement(const CodePointSet& set);

// The bytes the UTF-8 form of a code point of `set` may start with: the ASCII ones it holds and
// the lead bytes of the others. Exact: a byte is there only where some code point of the set
// starts with it.
std::bitset<256> utf8_first_bytes(const CodePointSet& set);

// The code points of RE2's Unicode group `name` (a General_Category value such as `Lu` or `L`, or
// a script such as `Greek`), as RE2 matches them; none for a name RE2 has no such group for.
std::optional<CodePointSet> re2_unicode_group(std::string_view name);

}  // namespace base
