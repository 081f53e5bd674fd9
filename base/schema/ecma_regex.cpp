// ECMA-262 patterns compiled and read. JSON Schema patterns come from outside (a user's schema), so
// they run on RE2's linear-time engine rather than a backtracking one, or by counting.

#include "base/schema/ecma_regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/num/saturating.hpp"
#include "base/schema/ecma_translation.hpp"
#include "base/schema/unicode_ranges.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace base {

namespace {

using ByteSet = std::bitset<256>;

ByteSet all_bytes() {
  return ByteSet().set();
}

// The bytes of a `.`: every one but the line feed and the carriage return (the other line
// terminators are characters of several bytes, whose bytes other characters share).
ByteSet dot_bytes() {
  ByteSet set = all_bytes();
  set.reset('\n');
  set.reset('\r');
  return set;
}

// The bytes after a character's first.
ByteSet continuation_bytes() {
  ByteSet set;
  for (std::size_t b = 0x80; b < 0xc0; ++b) set.set(b);
  return set;
}

// Of two sets of bytes of which a match holds one each, the one that tells more.
const ByteSet& narrower(const ByteSet& a, const ByteSet& b) {
  return b.count() < a.count() ? b : a;
}

// The first byte of a code point's UTF-8 form; how many bytes it takes.
std::size_t first_byte_of(char32_t code_point) {
  std::string bytes;
  append_utf8(bytes, code_point);
  return static_cast<unsigned char>(bytes[0]);
}

// A part of a pattern, as a search meets it: the places a search may be at once in it, entered
// either once (at one time, as after a start anchor) or repeatedly (at many times, as an
// unanchored search or a loop before it enters what follows); how many characters it always
// matches, if that is fixed; the fewest and the most characters it may match (the most if that is
// bounded); whether it may match nothing; the bytes a match of it may start with, end with and
// hold; and bytes of which every match holds one. Counts saturate: only their order of
// magnitude matters.
struct Places {
  std::uint64_t entered_once = 0;
  std::uint64_t entered_often = 0;
  std::optional<std::uint64_t> length = 0;
  std::uint64_t shortest = 0;
  std::optional<std::uint64_t> longest = 0;
  bool empty = true;             // it may match the empty text
  bool ascii = true;             // what it matches is ASCII (used for one atom only)
  ByteSet first;                 // the bytes a non-empty match may start with
  ByteSet last;                  // the bytes a non-empty match may end with
  ByteSet inner;                 // the bytes a match may hold
  ByteSet needed = all_bytes();  // a match holds one of them (all: nothing is known)
  bool anchored = false;         // the part starts with `^`
};

// One atom that matches one character, starting with one of `first`; `ascii` when that character
// is always a single byte.
Places one(ByteSet first, bool ascii = false) {
  Places out;
  out.entered_once = 1;
  out.entered_often = 1;
  out.length = 1;
  out.shortest = 1;
  out.longest = 1;
  out.empty = false;
  out.first = first;
  out.needed = first;
  out.inner = ascii ? first : first | continuation_bytes();
  out.ascii = ascii;
  // A character beyond ASCII ends with a continuation byte.
  out.last = first;
  if (!ascii) {
    for (std::size_t b = 0x80; b < 0x100; ++b) out.last.reset(b);
    for (std::size_t b = 0x80; b < 0xc0; ++b) out.last.set(b);
  }
  return out;
}

Places one_code_point(char32_t code_point) {
  ByteSet first;
  first.set(first_byte_of(code_point));
  return one(first, code_point < 0x80);
}

// An assertion: no place, no character.
Places assertion() {
  return Places{};
}

std::optional<std::uint64_t> add_bounded(std::optional<std::uint64_t> a,
                                         std::optional<std::uint64_t> b) {
  if (!a || !b) return std::nullopt;
  return saturating_add(*a, *b);
}

// A whole pattern made of one character repeated a counted number of times, `^X{m,n}$`: the same
// as `^X*$` and a text of m to n characters, which RE2 compiles into one copy of X instead of n.
// A class of the Unicode letters and digits is about 1,300 instructions, so `^[\p{L}\p{N}]{1,200}$`
// would be 268,000 and take a few tenths of a second to compile.
struct CountedCharacter {
  std::string_view
      prefix;  // the characters before X, each written once, as the pattern writes them
  std::uint64_t before = 0;  // how many they are
  std::string_view atom;     // X, as the pattern writes it
  std::uint64_t least = 0;
  std::optional<std::uint64_t> most;
};

// Reads an ECMA-262 pattern the translator accepted for its Places: a copy of a counted
// repetition is a place of its own, an atom one place, an assertion none. The estimate ignores
// which characters the parts match: where a loop may end at several times, what follows is taken
// to be entered at each of them. The bytes a match may start with are a superset of the true
// ones only where a class's members are not known (a property RE2 knows by a name not read here).
class ShapeReader {
 public:
  explicit ShapeReader(std::string_view pattern) : in_(pattern) {}

  PatternShape run() {
    PatternShape shape;
    std::uint64_t width = 0;
    std::uint64_t anchored_width = 0;
    bool all_anchored = true;
    std::size_t branches = 0;
    std::optional<std::uint64_t> longest = 0;
    std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
    ByteSet needed;
    for (;;) {
      prefix_open_ = branches == 0;
      const Places branch = sequence();
      prefix_open_ = false;
      ++branches;
      width = saturating_add(width, branch.anchored ? branch.entered_once : branch.entered_often);
      anchored_width = saturating_add(anchored_width, branch.entered_once);
      all_anchored = all_anchored && branch.anchored;
      longest = longest && branch.longest ? std::max(*longest, *branch.longest)
                                          : std::optional<std::uint64_t>();
      shortest = std::min(shortest, branch.shortest);
      needed |= branch.needed;
      shape.inner_bytes |= branch.inner;
      shape.first_bytes |= branch.empty ? all_bytes() : branch.first;
      shape.last_bytes |= branch.empty ? all_bytes() : branch.last;
      shape.matches_empty = shape.matches_empty || branch.empty;
      if (pos_ >= in_.size() || in_[pos_] != '|') break;
      ++pos_;
    }
    auto to_size = [](std::uint64_t n) {
      return static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(n, 1), std::numeric_limits<std::size_t>::max()));
    };
    shape.width = to_size(width);
    shape.anchored_width = to_size(anchored_width);
    if (longest)
      shape.longest_match = static_cast<std::size_t>(
          std::min<std::uint64_t>(*longest, std::numeric_limits<std::size_t>::max()));
    shape.shortest_match = static_cast<std::size_t>(
        std::min<std::uint64_t>(shortest, std::numeric_limits<std::size_t>::max()));
    shape.needed_bytes = shape.matches_empty ? all_bytes() : needed;
    shape.starts_anchored = all_anchored;
    shape.moves_by_character = non_boundary_;
    if (branches == 1 && all_anchored) shape.literal_prefix = std::move(prefix_);
    if (branches == 1 && !non_boundary_) {
      find_counted();
      find_repeated();
    }
    return shape;
  }

  // After run: the pattern as one counted character after characters written once, when it is
  // one.
  const std::optional<CountedCharacter>& counted() const { return counted_; }
  // After run: the group or character a pattern that is only its repetition repeats, `X` of
  // `X+` or `(?:X){1,n}`: a text holds a match of the pattern where it holds one of X.
  std::optional<std::string_view> repeated() const { return repeated_; }

 private:
  // `^P X{m,n}$`, where P is characters each written once (`Name: `, `[\p{L}]`): the same as
  // `^P X*$` and a text of m to n characters more than P has.
  void find_counted() {
    if (items_.size() < 3 || items_.front().written != "^" || items_.back().written != "$") return;
    const Item& count = items_[items_.size() - 2];
    if (!count.counted || count.atom_length != 1 || count.atom_empty) return;
    const std::size_t once = items_.size() - 3;
    for (std::size_t i = 1; i <= once; ++i) {
      if (items_[i].quantified || items_[i].atom_length != 1 || items_[i].atom_empty) return;
    }
    const std::string_view prefix =
        once == 0
            ? std::string_view()
            : in_.substr(static_cast<std::size_t>(items_[1].written.data() - in_.data()),
                         static_cast<std::size_t>(count.written.data() - items_[1].written.data()));
    counted_ = CountedCharacter{prefix, once, count.atom, count.least, count.most};
  }

  void find_repeated() {
    if (items_.size() != 1 || !items_[0].quantified || items_[0].least != 1) return;
    const std::string_view atom = items_[0].atom;
    if (atom == "^" || atom == "$" || atom.starts_with("\\b")) return;
    repeated_ = atom;
  }

  Places alternation() {
    Places out;
    bool first = true;
    for (;;) {
      const Places branch = sequence();
      out.entered_once = saturating_add(out.entered_once, branch.entered_once);
      out.entered_often = saturating_add(out.entered_often, branch.entered_often);
      if (first) {
        out.length = branch.length;
        out.shortest = branch.shortest;
        out.longest = branch.longest;
        out.empty = branch.empty;
        out.needed = branch.needed;
      } else {
        if (out.length != branch.length) out.length.reset();
        out.shortest = std::min(out.shortest, branch.shortest);
        out.longest = out.longest && branch.longest ? std::max(*out.longest, *branch.longest)
                                                    : std::optional<std::uint64_t>();
        out.empty = out.empty || branch.empty;
        out.needed |= branch.needed;
      }
      out.first |= branch.first;
      out.last |= branch.last;
      out.inner |= branch.inner;
      first = false;
      if (pos_ >= in_.size() || in_[pos_] != '|') break;
      ++pos_;
    }
    return out;
  }

  Places sequence() {
    Places out;
    bool once = true;  // what comes next is entered at one time only
    bool first = true;
    while (pos_ < in_.size() && in_[pos_] != '|' && in_[pos_] != ')') {
      if (first && in_[pos_] == '^') out.anchored = true;
      first = false;
      const std::size_t start = pos_;
      const Places atom_places = atom();
      const std::size_t atom_end = pos_;
      quantifier_ = {};
      const Places item = quantified(atom_places);
      collect_prefix(start, atom_end, atom_places, pos_ == atom_end);
      if (depth_ == 0) {
        items_.push_back(Item{.written = in_.substr(start, pos_ - start),
                              .atom = in_.substr(start, atom_end - start),
                              .atom_length = atom_places.length,
                              .atom_empty = atom_places.empty,
                              .quantified = quantifier_.quantified,
                              .counted = quantifier_.counted,
                              .least = quantifier_.least,
                              .most = quantifier_.most});
      }
      out.entered_once =
          saturating_add(out.entered_once, once ? item.entered_once : item.entered_often);
      out.entered_often = saturating_add(out.entered_often, item.entered_often);
      if (out.length && item.length) {
        out.length = saturating_add(*out.length, *item.length);
      } else {
        out.length.reset();
      }
      out.longest = add_bounded(out.longest, item.longest);
      out.shortest = saturating_add(out.shortest, item.shortest);
      out.inner |= item.inner;
      out.needed = narrower(out.needed, item.needed);
      if (out.empty) out.first |= item.first;
      out.last = item.empty ? out.last | item.last : item.last;
      out.empty = out.empty && item.empty;
      once = once && item.length.has_value();
    }
    return out;
  }

  // The literal a pattern of one branch starting with `^` must start with: the characters after
  // the anchor, each written as itself and not repeated, up to the first that is not.
  void collect_prefix(std::size_t start, std::size_t end, const Places& atom, bool alone) {
    if (!prefix_open_ || depth_ > 0) return;
    const std::string_view written = in_.substr(start, end - start);
    if (start == 0 && written == "^") return;
    if (start == 0 || !alone || atom.empty || !atom.length || *atom.length != 1 ||
        atom.first.count() != 1) {
      prefix_open_ = false;
      return;
    }
    if (written.size() == 1 && static_cast<unsigned char>(written[0]) < 0x80 &&
        std::string_view(".[(\\").find(written[0]) == std::string_view::npos) {
      prefix_.append(written);
    } else if (written.size() == 2 && written[0] == '\\' && is_ecma_syntax_character(written[1])) {
      prefix_.push_back(written[1]);
    } else if ((static_cast<unsigned char>(written[0]) & 0x80) != 0) {
      prefix_.append(written);  // a character of several bytes, written as itself
    } else {
      prefix_open_ = false;
    }
  }

  Places atom() {
    const char c = in_[pos_++];
    switch (c) {
      case '^':
      case '$':
        return assertion();
      case '(': {
        if (depth_ >= kMaxDepth) return skip_group();
        if (in_.substr(pos_).starts_with("?:")) {
          pos_ += 2;
        } else if (in_.substr(pos_).starts_with("?<")) {
          const std::size_t close = in_.find('>', pos_);
          pos_ = close == std::string_view::npos ? in_.size() : close + 1;
        }
        ++depth_;
        const Places inner = alternation();
        --depth_;
        if (pos_ < in_.size()) ++pos_;  // ')'
        return inner;
      }
      case '[':
        return character_class();
      case '.':
        return one(dot_bytes());
      case '\\':
        return escape();
      default: {
        // A character of several bytes is one atom.
        const Utf8Step step = decode_utf8_at(in_, pos_ - 1);
        pos_ = pos_ - 1 + std::max<std::size_t>(step.length, 1);
        return step.valid ? one_code_point(step.code_point) : one(all_bytes());
      }
    }
  }

  // A class's members: the code points it holds, as far as they are known (a member whose set is
  // not known may be any code point).
  struct ClassMembers {
    CodePointSet ranges;
    bool unknown = false;
  };

  // An atom of the characters of `set` (any character where it is not known).
  static Places one_of(const std::optional<CodePointSet>& set) {
    if (!set) return one(all_bytes());
    const bool ascii = set->empty() || set->back().last < 0x80;
    return one(utf8_first_bytes(*set), ascii);
  }

  Places character_class() {
    if (in_.substr(pos_).starts_with("]")) {  // `[]` matches nothing
      ++pos_;
      return one(ByteSet(), true);
    }
    const bool negated = pos_ < in_.size() && in_[pos_] == '^';
    if (negated) ++pos_;
    ClassMembers members;
    std::optional<char32_t> previous;  // the last single character, which may start a range
    bool range = false;
    while (pos_ < in_.size() && in_[pos_] != ']') {
      std::optional<char32_t> single;
      if (in_[pos_] == '-' && previous && pos_ + 1 < in_.size() && in_[pos_ + 1] != ']') {
        range = true;
        ++pos_;
        continue;
      }
      if (in_[pos_] == '\\') {
        ++pos_;
        single = class_escape(members);
      } else {
        const Utf8Step step = decode_utf8_at(in_, pos_);
        pos_ += std::max<std::size_t>(step.length, 1);
        if (step.valid) {
          single = step.code_point;
        } else {
          members.unknown = true;
        }
      }
      if (single && range && previous) {
        // Every character from the range's first to its last.
        members.ranges.push_back({std::min(*previous, *single), std::max(*previous, *single)});
        previous.reset();
      } else if (single) {
        members.ranges.push_back({*single, *single});
        previous = single;
      } else {
        // A `-` before a set is a member of its own.
        if (range) members.ranges.push_back({U'-', U'-'});
        previous.reset();
      }
      range = false;
    }
    if (pos_ < in_.size()) ++pos_;  // ']'
    if (members.unknown) return one(all_bytes());
    CodePointSet set = normalized(std::move(members.ranges));
    return one_of(negated ? complement(set) : set);
  }

  // An escape inside a class, after its backslash: the character it stands for, or none for a
  // set of characters, which joins `members`.
  std::optional<char32_t> class_escape(ClassMembers& members) {
    if (pos_ >= in_.size()) return std::nullopt;
    const char c = in_[pos_];
    if (c == 'b') {
      ++pos_;
      return U'\b';
    }
    const Places set = escape();
    if (set.length == 1 && set.first.count() == 1 && single_) return *single_;
    if (single_) {
      members.ranges.push_back({*single_, *single_});
    } else if (set_) {
      members.ranges.insert(members.ranges.end(), set_->begin(), set_->end());
    } else {
      members.unknown = true;
    }
    return std::nullopt;
  }

  Places escape() {
    single_.reset();
    set_.reset();
    if (pos_ >= in_.size()) return one(all_bytes());
    const char c = in_[pos_++];
    auto character = [&](char32_t code_point) {
      single_ = code_point;
      return one_code_point(code_point);
    };
    auto skip_braces = [&] {
      if (pos_ < in_.size() && in_[pos_] == '{') {
        const std::size_t close = in_.find('}', pos_);
        pos_ = close == std::string_view::npos ? in_.size() : close + 1;
        return true;
      }
      return false;
    };
    auto hex = [&](std::size_t from, std::size_t to) {
      std::uint32_t value = 0;
      for (std::size_t i = from; i < to && i < in_.size(); ++i) {
        value = value * 16 + static_cast<std::uint32_t>(std::max(0, hex_digit_value(in_[i])));
      }
      return static_cast<char32_t>(std::min<std::uint32_t>(value, 0x10ffff));
    };
    switch (c) {
      case 'b':
        return assertion();
      case 'B':
        non_boundary_ = true;
        return assertion();
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S': {
        CodePointSet members;
        if (c == 'd' || c == 'D') {
          members = {{U'0', U'9'}};
        } else if (c == 'w' || c == 'W') {
          members = {{U'0', U'9'}, {U'A', U'Z'}, {U'_', U'_'}, {U'a', U'z'}};
        } else {
          members = normalized(ecma_space_set());
        }
        set_ = std::islower(static_cast<unsigned char>(c)) != 0 ? members : complement(members);
        return one_of(set_);
      }
      case 'p':
      case 'P': {
        const std::size_t open = pos_;
        if (skip_braces()) {
          set_ = ecma_property_set(in_.substr(open + 1, pos_ - open - 2));
          if (set_ && c == 'P') set_ = complement(*set_);
        }
        return one_of(set_);
      }
      case 't':
        return character(U'\t');
      case 'n':
        return character(U'\n');
      case 'r':
        return character(U'\r');
      case 'f':
        return character(U'\f');
      case 'v':
        return character(U'\v');
      case '0':
        return character(0);
      case 'x': {
        const char32_t value = hex(pos_, pos_ + 2);
        pos_ = std::min(in_.size(), pos_ + 2);
        return character(value);
      }
      case 'u': {
        if (pos_ < in_.size() && in_[pos_] == '{') {
          const std::size_t close = std::min(in_.find('}', pos_), in_.size());
          const char32_t value = hex(pos_ + 1, close);
          pos_ = std::min(in_.size(), close + 1);
          return character(value);
        }
        char32_t value = hex(pos_, pos_ + 4);
        pos_ = std::min(in_.size(), pos_ + 4);
        if (value >= 0xd800 && value <= 0xdbff && in_.substr(pos_).starts_with("\\u")) {
          const char32_t low = hex(pos_ + 2, pos_ + 6);
          if (low >= 0xdc00 && low <= 0xdfff) {
            value = 0x10000 + ((value - 0xd800) << 10) + (low - 0xdc00);
            pos_ = std::min(in_.size(), pos_ + 6);
          }
        }
        return character(value);
      }
      case 'c': {
        const char32_t value = pos_ < in_.size() ? static_cast<char32_t>(in_[pos_]) % 32 : 0;
        pos_ = std::min(in_.size(), pos_ + 1);
        return character(value);
      }
      default:
        return character(static_cast<unsigned char>(c));
    }
  }

  // Reads a number of a quantifier at pos_; none (and nothing read) when there is none.
  std::optional<std::uint64_t> number() {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < in_.size() && is_ascii_digit(in_[pos_])) {
      value =
          saturating_add(saturating_mul(value, 10), static_cast<std::uint64_t>(in_[pos_] - '0'));
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return value;
  }

  Places quantified(const Places& body) {
    if (pos_ >= in_.size()) return body;
    std::uint64_t least = 0;
    std::optional<std::uint64_t> most;
    const char c = in_[pos_];
    if (c == '*' || c == '+' || c == '?') {
      ++pos_;
      least = c == '+' ? 1 : 0;
      if (c == '?') most = 1;
      quantifier_ = {.quantified = true, .least = least, .most = most};
    } else if (c == '{') {
      const std::size_t start = pos_++;
      const std::optional<std::uint64_t> low = number();
      bool valid = low.has_value();
      most = low;
      if (valid && pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        most = number();
      }
      if (!valid || pos_ >= in_.size() || in_[pos_] != '}') {
        pos_ = start;  // a literal brace, read as an atom next
        return body;
      }
      ++pos_;
      least = *low;
      quantifier_ = {.quantified = true, .counted = true, .least = least, .most = most};
    } else {
      return body;
    }
    if (pos_ < in_.size() && in_[pos_] == '?') ++pos_;  // lazy: the same places
    // The program holds `most` copies of the body, or `least` and a loop.
    const std::uint64_t copies =
        std::max<std::uint64_t>(1, most ? *most : saturating_add(least, 1));
    Places out;
    out.entered_often = saturating_mul(copies, body.entered_often);
    // Entered once, a body of fixed length is in one copy at a time; any other is entered anew
    // at each of the times its previous copy may end.
    out.entered_once = body.length ? body.entered_once : out.entered_often;
    if (most && *most == least && body.length) {
      out.length = saturating_mul(least, *body.length);
    } else {
      out.length.reset();
    }
    if (most) {
      out.longest = body.longest ? std::optional(saturating_mul(*most, *body.longest))
                                 : std::optional<std::uint64_t>();
    } else {
      out.longest =
          body.longest == 0 ? std::optional<std::uint64_t>(0) : std::optional<std::uint64_t>();
    }
    out.empty = least == 0 || body.empty;
    out.shortest = saturating_mul(least, body.shortest);
    out.first = body.first;
    out.last = body.last;
    out.inner = body.inner;
    out.needed = least == 0 ? all_bytes() : body.needed;
    return out;
  }

  // A group nested too deep to read without risking the stack, taken to hold every place there
  // is and to match anything; read past up to its closing parenthesis.
  Places skip_group() {
    std::size_t open = 1;
    while (pos_ < in_.size() && open > 0) {
      const char c = in_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '[') {
        while (pos_ < in_.size() && in_[pos_] != ']') pos_ += in_[pos_] == '\\' ? 2 : 1;
        ++pos_;
      } else if (c == '(') {
        ++open;
      } else if (c == ')') {
        --open;
      }
    }
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    Places all;
    all.entered_once = kAll;
    all.entered_often = kAll;
    all.length.reset();
    all.longest.reset();
    all.first = all_bytes();
    all.last = all_bytes();
    all.inner = all_bytes();
    return all;
  }

  // Groups nested deeper than this are not read: their width is taken to be everything.
  static constexpr std::size_t kMaxDepth = 64;

  // An item of the pattern's top level: what it writes, its atom, and its count when it has one.
  struct Item {
    std::string_view written;
    std::string_view atom;
    std::optional<std::uint64_t> atom_length;
    bool atom_empty = true;
    bool quantified = false;
    bool counted = false;  // by a count in braces
    std::uint64_t least = 0;
    std::optional<std::uint64_t> most;
  };
  // The count the last quantifier read gave.
  struct Count {
    bool quantified = false;
    bool counted = false;  // in braces
    std::uint64_t least = 0;
    std::optional<std::uint64_t> most;
  };

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::vector<Item> items_;
  Count quantifier_;
  std::optional<CountedCharacter> counted_;
  std::optional<std::string_view> repeated_;
  bool non_boundary_ = false;
  bool prefix_open_ = false;
  std::string prefix_;
  std::optional<char32_t> single_;  // the character the last escape stands for, if one
  // The characters the last escape stands for, when it is a set and they are known.
  std::optional<CodePointSet> set_;
};

// The memory RE2 may spend on a pattern whose program has `instructions`: the program itself, and
// for each of its two automata the work lists and stack it sets up, room for the twenty states of
// the largest size it insists on before it starts, and a reserve for the states a text makes
// that grows with the program (a search from one starting place builds about a state for each
// place of the program it passes). The automaton's cache thus holds the states the searches made
// of a pattern build (see PatternShape) and fills in a few milliseconds, so that the states a
// search builds and RE2 does not report (those of a cache not yet full) stay cheap; every state
// RE2 reports building when its cache fills is paid for by the evaluation that built it. Never
// more than RE2's default, under which every pattern that compiles at all does.
std::int64_t memory_for(std::size_t instructions) {
  const std::int64_t kDefault = re2::RE2::Options().max_mem();
  constexpr std::int64_t kReserve = 300 << 10;
  const auto program = static_cast<std::int64_t>(instructions);
  const std::int64_t automaton = 100 * program + kReserve;
  // RE2 gives two thirds to the forward program, which shares what it leaves among its two
  // automata, and a third to the reverse one.
  const std::int64_t forward = 18 * program + 2 * automaton * 4 / 3;
  return std::min(kDefault, forward * 3 / 2);
}

// A group counted this many times or more is read by counting (see CountedGroup) where the
// pattern allows: RE2 would compile a copy of it for each count.
constexpr std::uint64_t kCountedGroupFrom = 32;

// A pattern is compiled within the memory of a program of this many instructions, which bounds the
// program RE2 builds (to about 40,000 instructions, a few tenths of a second's compiling at
// most); a program larger than the lean one, up to kRecompiledInstructions, is compiled again
// within its own memory, so that its automaton has room for its states.
constexpr std::size_t kLeanInstructions = 2000;
constexpr int kRecompiledInstructions = 10'000;

// The bytes of states one of a program's automata may keep before its cache fills: RE2 gives two
// thirds of its budget to the forward program, which spends it on itself and shares the rest
// between its two automata.
std::size_t automaton_bytes_of(const re2::RE2& regex) {
  const std::int64_t forward = regex.options().max_mem() * 2 / 3;
  const std::int64_t program = static_cast<std::int64_t>(regex.ProgramSize()) * 16;
  return static_cast<std::size_t>(std::max<std::int64_t>(0, (forward - program) / 2));
}

// The compiled programs some compiled schema of the process still holds, by their RE2 text: a
// schema compiled while another holds the same patterns (the members of a graph that ask for the
// same answer shape, a judge beside them) shares their programs and their automata's states
// instead of compiling them again. A program no schema holds any more is let go with its states.
class ProgramCache {
 public:
  std::shared_ptr<const re2::RE2> find_or_compile(const std::string& translated) {
    {
      std::lock_guard lock(mutex_);
      if (const auto found = programs_.find(translated); found != programs_.end()) {
        if (std::shared_ptr<const re2::RE2> held = found->second.lock()) return held;
      }
    }
    auto within = [&](std::int64_t memory) {
      // UTF-8 (RE2's default), with errors returned rather than logged.
      re2::RE2::Options options(re2::RE2::Quiet);
      options.set_max_mem(memory);
      return std::make_shared<const re2::RE2>(translated, options);
    };
    // RE2 compiles a program in time that grows with its instructions (those of a class of
    // letters by microseconds each) and stops where they pass what its memory allows: the memory
    // of a lean program bounds every compile, and a program past it is never compiled.
    auto regex = within(memory_for(kLeanInstructions));
    if (regex->ok() && regex->ProgramSize() <= kRecompiledInstructions &&
        memory_for(static_cast<std::size_t>(regex->ProgramSize())) > regex->options().max_mem()) {
      regex = within(memory_for(static_cast<std::size_t>(regex->ProgramSize())));
    }
    if (!regex->ok()) return regex;
    std::lock_guard lock(mutex_);
    // The names of programs let go are dropped as the table doubles, so it stays in proportion
    // to the programs held.
    if (programs_.size() >= 2 * live_at_last_sweep_ + 16) {
      std::erase_if(programs_, [](const auto& entry) { return entry.second.expired(); });
      live_at_last_sweep_ = programs_.size();
    }
    programs_[translated] = regex;
    return regex;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<const re2::RE2>> programs_;
  std::size_t live_at_last_sweep_ = 0;
};

ProgramCache& program_cache() {
  static ProgramCache* cache = new ProgramCache();  // never destroyed: threads may still compile
  return *cache;
}

// What RE2 reports while the current thread searches: the hooks are the process's, so each
// search counts afresh and reads the counts before the thread does anything else.
thread_local RegexSearch* observed = nullptr;
// Whether the current search keeps to the fast engine: where RE2 leaves it, the search stops.
thread_local bool fast_only = false;

// Thrown by the failure hook to stop a search that keeps to the fast engine, and caught by the
// search that asked for it, in this file. RE2 calls the hook after its automaton has given up and
// before it starts the slower engine, with no lock held and nothing of its own to release, so
// unwinding from there costs RE2 nothing; it offers no other way to stop a search.
struct LeftFastEngine {};

void install_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    re2::hooks::SetDFASearchFailureHook([](const re2::hooks::DFASearchFailure&) {
      if (observed == nullptr) return;
      observed->left_fast_engine = true;
      if (fast_only) throw LeftFastEngine{};
    });
    re2::hooks::SetDFAStateCacheResetHook([](const re2::hooks::DFAStateCacheReset& reset) {
      if (observed == nullptr) return;
      ++observed->cache_refills;
      observed->state_bytes =
          saturating_add(observed->state_bytes, static_cast<std::size_t>(reset.state_budget));
    });
  });
}

// Where the group opening at `open` closes, and whether it has a `|` of its own.
struct GroupEnd {
  std::size_t close = 0;
  bool alternation = false;
};
std::optional<GroupEnd> group_end(std::string_view pattern, std::size_t open) {
  std::size_t depth = 0;
  bool alternation = false;
  for (std::size_t at = open; at < pattern.size(); ++at) {
    const char c = pattern[at];
    if (c == '\\') {
      ++at;
    } else if (c == '[') {
      // A class's brackets and bars are its members; `[]` closes at once, as ECMA-262 reads it.
      for (++at; at < pattern.size() && pattern[at] != ']'; ++at) {
        if (pattern[at] == '\\') ++at;
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0 || --depth == 0) return GroupEnd{at, alternation};
    } else if (c == '|' && depth == 1) {
      alternation = true;
    }
  }
  return std::nullopt;
}

// Where the body of the group opening at `open` starts: after `(`, `(?:` or a name's `(?<name>`,
// whose capture no verdict depends on; none for any other `(?`, whose body is not what it matches.
std::optional<std::size_t> group_body(std::string_view pattern, std::size_t open) {
  const std::string_view rest = pattern.substr(open);
  if (rest.starts_with("(?:")) return open + 3;
  if (rest.starts_with("(?<") && !rest.starts_with("(?<=") && !rest.starts_with("(?<!")) {
    const std::size_t close = rest.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    return open + close + 1;
  }
  if (rest.starts_with("(?")) return std::nullopt;
  return open + 1;
}

}  // namespace

PatternShape ecma_pattern_shape(std::string_view pattern) {
  return ShapeReader(pattern).run();
}

std::size_t ecma_pattern_width(std::string_view pattern) {
  return ecma_pattern_shape(pattern).width;
}

EcmaRegex::EcmaRegex(std::shared_ptr<const re2::RE2> regex, PatternShape shape,
                     std::optional<CharacterCount> count)
    : regex_(std::move(regex)),
      shape_(std::move(shape)),
      count_(count),
      automaton_memory_(automaton_bytes_of(*regex_)) {}

EcmaRegex::EcmaRegex(CountedGroup counted_group, PatternShape shape)
    : shape_(std::move(shape)), counted_group_(std::move(counted_group)) {
  shape_.width = shape_.anchored_width = std::max<std::size_t>(1, counted_group_->places());
}

std::expected<EcmaRegex, std::string> EcmaRegex::compile(std::string_view pattern) {
  install_hooks();
  std::expected<std::string, std::string> translated = translate_ecma_regex(pattern);
  if (!translated) return std::unexpected(std::move(translated.error()));
  if (std::optional<CountedGroup> counted = CountedGroup::compile(pattern, kCountedGroupFrom)) {
    return EcmaRegex(std::move(*counted), ShapeReader(pattern).run());
  }
  // `^(?:X)$` reads as `^X$`, which the forms below may then take.
  if (pattern.starts_with("^(") && pattern.ends_with(")$")) {
    if (const std::optional<GroupEnd> group = group_end(pattern, 1);
        group && group->close == pattern.size() - 2 && !group->alternation) {
      if (const std::optional<std::size_t> inner = group_body(pattern, 1)) {
        return compile("^" + std::string(pattern.substr(*inner, group->close - *inner)) + "$");
      }
    }
  }
  ShapeReader reader(pattern);
  PatternShape shape = reader.run();
  if (const std::optional<std::string_view> repeated = reader.repeated()) return compile(*repeated);
  // The count is the text's, not RE2's: it may go as far as a counted group's.
  std::optional<CharacterCount> count;
  if (const std::optional<CountedCharacter>& counted = reader.counted();
      counted && counted->least <= CountedGroup::kMostCount &&
      (!counted->most || *counted->most <= CountedGroup::kMostCount)) {
    std::expected<std::string, std::string> prefix = translate_ecma_regex(counted->prefix);
    std::expected<std::string, std::string> atom = translate_ecma_regex(counted->atom);
    if (prefix && atom) {
      translated = "^" + *prefix + "(?:" + *atom + ")*$";
      count = CharacterCount{static_cast<std::size_t>(counted->least + counted->before),
                             counted->most
                                 ? std::optional<std::size_t>(*counted->most + counted->before)
                                 : std::nullopt};
    }
  }
  std::shared_ptr<const re2::RE2> regex = program_cache().find_or_compile(*translated);
  if (!regex->ok()) {
    // A count RE2 cannot copy (past 1000, or into a program past the lean one's bound) is read
    // by counting where the pattern allows, on a group or on a single atom.
    const bool too_large = regex->error_code() == re2::RE2::ErrorPatternTooLarge;
    if (too_large || regex->error_code() == re2::RE2::ErrorRepeatSize) {
      if (std::optional<CountedGroup> counted =
              CountedGroup::compile(pattern, 2, CountedPart::group_or_atom)) {
        return EcmaRegex(std::move(*counted), std::move(shape));
      }
    }
    if (too_large) {
      return std::unexpected(
          "the pattern's program is too large to compile (its counts copy it too many times)");
    }
    return std::unexpected(regex->error());
  }
  // No more places than the program has instructions.
  const auto instructions = static_cast<std::size_t>(regex->ProgramSize());
  shape.width = std::max<std::size_t>(1, std::min(shape.width, instructions));
  shape.anchored_width = std::max<std::size_t>(1, std::min(shape.anchored_width, instructions));
  return EcmaRegex(std::move(regex), std::move(shape), count);
}

bool EcmaRegex::holds_count(std::string_view text) const {
  if (!count_) return true;
  // A character takes one to four bytes.
  if (text.size() < count_->least || (count_->most && text.size() / 4 > *count_->most)) {
    return false;
  }
  const std::size_t characters = utf8_char_count(text);
  return characters >= count_->least && (!count_->most || characters <= *count_->most);
}

bool EcmaRegex::search(std::string_view text) const {
  if (counted_group_) return count_search(text, SIZE_MAX).matched;
  return holds_count(text) && re2::RE2::PartialMatch(text, *regex_);
}

RegexSearch EcmaRegex::count_search(std::string_view text, std::size_t step_limit) const {
  return counted_read(text, 0, text.size(), false, step_limit);
}

RegexSearch EcmaRegex::counted_read(std::string_view text, std::size_t begin, std::size_t end,
                                    bool anchored, std::size_t step_limit) const {
  const CountedGroupRead read = counted_group_->read(text, begin, end, anchored, step_limit);
  return RegexSearch{.matched = read.matched, .finished = read.finished, .steps = read.steps};
}

RegexSearch EcmaRegex::run(std::string_view text, std::size_t begin, std::size_t end, bool anchored,
                           RegexEngines engines) const {
  if (counted_group_) return counted_read(text, begin, end, anchored, SIZE_MAX);
  RegexSearch out;
  end = std::min(end, text.size());
  if (begin > end || !holds_count(text)) return out;
  observed = &out;
  fast_only = engines == RegexEngines::fast;
  try {
    out.matched = regex_->Match(
        text, begin, end, anchored ? re2::RE2::ANCHOR_START : re2::RE2::UNANCHORED, nullptr, 0);
  } catch (const LeftFastEngine&) {
    out.finished = false;
  }
  fast_only = false;
  observed = nullptr;
  return out;
}

RegexSearch EcmaRegex::search_window(std::string_view text, std::size_t begin, std::size_t end,
                                     RegexEngines engines) const {
  return run(text, begin, end, false, engines);
}

RegexSearch EcmaRegex::match_at(std::string_view text, std::size_t start,
                                RegexEngines engines) const {
  return run(text, start, text.size(), true, engines);
}

EcmaRegex EcmaRegex::own_copy() const {
  // A read by counting keeps its state to itself: the shared program is its own already.
  if (counted_group_) return *this;
  // Compiled as the shared one was, so it is as sure to compile.
  return EcmaRegex(std::make_shared<const re2::RE2>(regex_->pattern(), regex_->options()), shape_,
                   count_);
}

std::size_t EcmaRegex::program_size() const {
  if (counted_group_) return counted_group_->places();
  return static_cast<std::size_t>(regex_->ProgramSize());
}

}  // namespace base
