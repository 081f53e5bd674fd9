// Code point sets, and RE2's own tables of its Unicode groups.

#include "base/schema/unicode_ranges.hpp"

#include <algorithm>
#include <cstdint>

// RE2 compiles `\p{Lu}` from tables of ranges it keeps for each group, which its installed headers
// do not declare. Reading the same tables is what makes a class's first bytes exactly those RE2
// may match; they are declared here as RE2 defines them, and looked at before they are trusted
// (see group_tables_hold), so that a build against tables of another shape reads every group as
// unknown, which costs only speed.
namespace re2 {
struct URange16 {
  std::uint16_t lo;
  std::uint16_t hi;
};
struct URange32 {
  int lo;
  int hi;
};
struct UGroup {
  const char* name;
  int sign;
  const URange16* r16;
  int nr16;
  const URange32* r32;
  int nr32;
};
extern const UGroup unicode_groups[];
extern const int num_unicode_groups;
}  // namespace re2

namespace base {

namespace {

constexpr char32_t kLastCodePoint = 0x10ffff;

const re2::UGroup* find_group(std::string_view name) {
  for (int i = 0; i < re2::num_unicode_groups; ++i) {
    const re2::UGroup& group = re2::unicode_groups[i];
    if (group.name != nullptr && name == group.name) return &group;
  }
  return nullptr;
}

// Whether the tables are as declared: a few groups whose ranges every Unicode version agrees on.
bool group_tables_hold() {
  if (re2::num_unicode_groups < 30 || re2::num_unicode_groups > 10'000) return false;
  auto starts_with = [](std::string_view name, std::uint16_t lo, std::uint16_t hi) {
    const re2::UGroup* group = find_group(name);
    return group != nullptr && group->sign == 1 && group->nr16 > 0 && group->nr32 >= 0 &&
           group->r16[0].lo == lo && group->r16[0].hi == hi;
  };
  return starts_with("Lu", 'A', 'Z') && starts_with("Ll", 'a', 'z') &&
         starts_with("Nd", '0', '9') && starts_with("Greek", 0x370, 0x373);
}

// The lead byte of a code point's UTF-8 form.
unsigned char lead_byte(char32_t code_point) {
  if (code_point < 0x80) return static_cast<unsigned char>(code_point);
  if (code_point < 0x800) return static_cast<unsigned char>(0xc0 | (code_point >> 6));
  if (code_point < 0x10000) return static_cast<unsigned char>(0xe0 | (code_point >> 12));
  return static_cast<unsigned char>(0xf0 | (code_point >> 18));
}

}  // namespace

CodePointSet normalized(CodePointSet ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const CodePointRange& a, const CodePointRange& b) { return a.first < b.first; });
  CodePointSet out;
  for (const CodePointRange& range : ranges) {
    if (range.first > range.last) continue;
    if (!out.empty() && range.first <= out.back().last + 1) {
      out.back().last = std::max(out.back().last, range.last);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

CodePointSet complement(const CodePointSet& set) {
  CodePointSet out;
  char32_t next = 0;
  for (const CodePointRange& range : set) {
    if (range.first > next) out.push_back({next, range.first - 1});
    next = range.last + 1;
  }
  if (next <= kLastCodePoint) out.push_back({next, kLastCodePoint});
  return out;
}

std::bitset<256> utf8_first_bytes(const CodePointSet& set) {
  std::bitset<256> bytes;
  for (const CodePointRange& range : set) {
    for (char32_t c = range.first; c <= std::min<char32_t>(range.last, 0x7f); ++c) bytes.set(c);
    if (range.last < 0x80) continue;
    // Lead bytes grow with the code point: every one between the ends' leads has code points
    // of its own inside the range.
    const unsigned char low = lead_byte(std::max<char32_t>(range.first, 0x80));
    const unsigned char high = lead_byte(std::min(range.last, kLastCodePoint));
    for (unsigned b = low; b <= high; ++b) bytes.set(b);
  }
  return bytes;
}

std::optional<CodePointSet> re2_unicode_group(std::string_view name) {
  static const bool trusted = group_tables_hold();
  if (!trusted) return std::nullopt;
  const re2::UGroup* group = find_group(name);
  if (group == nullptr || (group->sign != 1 && group->sign != -1)) return std::nullopt;
  CodePointSet ranges;
  ranges.reserve(static_cast<std::size_t>(group->nr16 + group->nr32));
  for (int i = 0; i < group->nr16; ++i) ranges.push_back({group->r16[i].lo, group->r16[i].hi});
  for (int i = 0; i < group->nr32; ++i) {
    ranges.push_back(
        {static_cast<char32_t>(group->r32[i].lo), static_cast<char32_t>(group->r32[i].hi)});
  }
  CodePointSet set = normalized(std::move(ranges));
  return group->sign == 1 ? set : complement(set);
}

}  // namespace base
