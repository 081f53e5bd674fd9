// ECMA-262 patterns written in RE2's syntax.

#include "base/schema/ecma_translation.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "base/num/saturating.hpp"
#include "base/schema/unicode_ranges.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace base {

bool is_ecma_syntax_character(char c) {
  return std::string_view("^$\\.*+?()[]{}|/-").find(c) != std::string_view::npos;
}

namespace {

// ECMA-262 WhiteSpace and LineTerminator: what `\s` matches there, wider than RE2's ASCII `\s`.
constexpr CodePointRange kSpaceRanges[] = {
    {0x09, 0x0d},     {0x20, 0x20},     {0xa0, 0xa0},     {0x1680, 0x1680}, {0x2000, 0x200a},
    {0x2028, 0x2029}, {0x202f, 0x202f}, {0x205f, 0x205f}, {0x3000, 0x3000}, {0xfeff, 0xfeff},
};

// `.` outside a class: anything but a line terminator.
constexpr std::string_view kDot = "[^\\n\\r\\x{2028}\\x{2029}]";

// A class that matches nothing, for `[]` and for a negated class that leaves nothing out.
constexpr std::string_view kNothing = "[^\\x00-\\x{10ffff}]";

void append_code_point(std::string& out, char32_t code_point) {
  fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<std::uint32_t>(code_point));
}

// Code points in RE2's class syntax, without the brackets.
template <class Range>
std::string class_body(const Range& ranges) {
  std::string out;
  for (const CodePointRange& range : ranges) {
    append_code_point(out, range.first);
    if (range.last == range.first) continue;
    out.push_back('-');
    append_code_point(out, range.last);
  }
  return out;
}

const std::string& space_set() {
  static const std::string set = class_body(kSpaceRanges);
  return set;
}

// A `\p{...}` set by its ECMA-262 names, as RE2 can write it: the union of RE2's Unicode groups,
// or everything outside that union. RE2 lacks some of the sets ECMA-262 names (Cased_Letter, the
// unassigned code points) and leaves the unassigned out of its `C`; those are written from the
// groups it has. Every General_Category value has a row; any other name (a script, `Any`) goes to
// RE2 as it is, which knows it by that name or refuses it.
struct PropertySet {
  std::string_view names;   // the short name and its long aliases, separated by spaces
  std::string_view groups;  // RE2 group names, separated by spaces
  bool outside = false;     // the set is every code point outside the groups
};
constexpr PropertySet kPropertySets[] = {
    {"L Letter", "L"},
    {"LC Cased_Letter", "Lu Ll Lt"},
    {"Lu Uppercase_Letter", "Lu"},
    {"Ll Lowercase_Letter", "Ll"},
    {"Lt Titlecase_Letter", "Lt"},
    {"Lm Modifier_Letter", "Lm"},
    {"Lo Other_Letter", "Lo"},
    {"M Mark Combining_Mark", "M"},
    {"Mn Nonspacing_Mark", "Mn"},
    {"Mc Spacing_Mark", "Mc"},
    {"Me Enclosing_Mark", "Me"},
    {"N Number", "N"},
    {"Nd Decimal_Number digit", "Nd"},
    {"Nl Letter_Number", "Nl"},
    {"No Other_Number", "No"},
    {"P Punctuation punct", "P"},
    {"Pc Connector_Punctuation", "Pc"},
    {"Pd Dash_Punctuation", "Pd"},
    {"Ps Open_Punctuation", "Ps"},
    {"Pe Close_Punctuation", "Pe"},
    {"Pi Initial_Punctuation", "Pi"},
    {"Pf Final_Punctuation", "Pf"},
    {"Po Other_Punctuation", "Po"},
    {"S Symbol", "S"},
    {"Sm Math_Symbol", "Sm"},
    {"Sc Currency_Symbol", "Sc"},
    {"Sk Modifier_Symbol", "Sk"},
    {"So Other_Symbol", "So"},
    {"Z Separator", "Z"},
    {"Zs Space_Separator", "Zs"},
    {"Zl Line_Separator", "Zl"},
    {"Zp Paragraph_Separator", "Zp"},
    {"C Other", "L M N P S Z", true},
    {"Cc Control cntrl", "Cc"},
    {"Cf Format", "Cf"},
    {"Cs Surrogate", "Cs"},
    {"Co Private_Use", "Co"},
    {"Cn Unassigned", "L M N P S Z Cc Cf Co Cs", true},
};

// The General_Category values RE2 has a group for, each a bit of a category mask: every value but
// the unassigned (Cn), which RE2 lacks. A one-letter group is the union of the values it starts.
constexpr std::string_view kCategories[] = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co",
};
constexpr std::string_view kCategoryLetters = "LMNPSZC";

// The first of the space-separated words left in `words`, which loses it.
std::string_view take_word(std::string_view& words) {
  const std::size_t space = words.find(' ');
  const std::string_view word = words.substr(0, space);
  words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
  return word;
}

const PropertySet* general_category(std::string_view name) {
  for (const PropertySet& set : kPropertySets) {
    for (std::string_view names = set.names; !names.empty();) {
      if (take_word(names) == name) return &set;
    }
  }
  return nullptr;
}

// The categories in a space-separated list of RE2's General_Category groups.
std::uint32_t category_mask(std::string_view groups) {
  std::uint32_t mask = 0;
  while (!groups.empty()) {
    const std::string_view group = take_word(groups);
    for (std::size_t i = 0; i < std::size(kCategories); ++i) {
      if (group.size() == 1 ? kCategories[i][0] == group[0] : kCategories[i] == group) {
        mask |= std::uint32_t{1} << i;
      }
    }
  }
  return mask;
}

// The fewest RE2 groups whose union is the categories in `mask`: a letter's group where all of
// its values are in, else those values one by one.
std::vector<std::string_view> groups_of(std::uint32_t mask) {
  std::vector<std::string_view> groups;
  for (const char letter : kCategoryLetters) {
    std::uint32_t of_letter = 0;
    for (std::size_t i = 0; i < std::size(kCategories); ++i) {
      if (kCategories[i][0] == letter) of_letter |= std::uint32_t{1} << i;
    }
    if ((mask & of_letter) == of_letter) {
      groups.push_back(kCategoryLetters.substr(kCategoryLetters.find(letter), 1));
      continue;
    }
    for (std::size_t i = 0; i < std::size(kCategories); ++i) {
      if ((mask & of_letter & (std::uint32_t{1} << i)) != 0) groups.push_back(kCategories[i]);
    }
  }
  return groups;
}

// The number a count's digits spell, saturating: only whether it is past a limit matters.
std::uint64_t count_value(std::string_view digits) {
  std::uint64_t n = 0;
  for (const char d : digits) {
    n = saturating_add(saturating_mul(n, 10), static_cast<std::uint64_t>(d - '0'));
  }
  return n;
}

class Translator {
 public:
  explicit Translator(std::string_view pattern) : in_(pattern) {}

  std::expected<std::string, std::string> run() {
    while (pos_ < in_.size()) {
      const std::string failed = class_ ? class_step() : step();
      if (!failed.empty()) return std::unexpected(failed);
    }
    if (class_) return std::unexpected("missing `]` at the end of a character class");
    if (!non_boundary_) return std::move(out_);
    // RE2 tries a match from every byte, and between two bytes of one character both sides read
    // as non-word bytes, so `\B` would hold inside a character. Starting the match at the text's
    // start and moving a whole character at a time keeps every position a character boundary.
    return "^(?s:.*?)(?:" + out_ + ")";
  }

 private:
  // A member RE2 cannot write inside a class: every code point outside a union of sets, which
  // `members` gives in class syntax. The union is either of General_Category values (`\p{C}` is
  // everything outside the assigned values but the C ones) or of the white space (`\S`).
  struct OutsideSet {
    std::string members;
    std::uint32_t categories = 0;  // when a union of General_Category values
    bool space = false;            // when the white space
  };

  // The character class being read: where its `[` stands in the output, and what ECMA-262 needs
  // beyond RE2's class syntax.
  struct OpenClass {
    std::size_t start = 0;
    bool negated = false;
    std::vector<OutsideSet> outside_sets;
    bool non_space = false;  // `\S` is among them
    // Ranges: whether the last member may start one, and whether a `-` after it asks the next
    // member to end one.
    bool member_before = false;
    bool range_open = false;
  };

  std::string step() {
    const char c = in_[pos_];
    switch (c) {
      case '\\':
        return escape();
      case '.':
        out_.append(kDot);
        ++pos_;
        return {};
      case '[':
        open_class();
        return {};
      case '(':
        return group();
      case '{':
        return count();
      default:
        out_.push_back(c);
        ++pos_;
        return {};
    }
  }

  // A count `{m}`, `{m,}` or `{m,n}`, written with its numbers as RE2 reads them: RE2 takes a
  // number with leading zeros (`{0,030}`) for literal text, where ECMA-262 reads the number it
  // spells. ECMA-262 refuses a count whose least exceeds its most, which RE2 would take as
  // matching nothing. A brace that does not open a count is a literal, left to RE2.
  std::string count() {
    std::size_t at = pos_ + 1;
    auto digits = [&] {
      const std::size_t start = at;
      while (at < in_.size() && is_ascii_digit(in_[at])) ++at;
      return in_.substr(start, at - start);
    };
    const std::string_view least = digits();
    std::optional<std::string_view> most = least;
    if (!least.empty() && at < in_.size() && in_[at] == ',') {
      ++at;
      most = digits();
      if (most->empty()) most.reset();
    }
    if (least.empty() || at >= in_.size() || in_[at] != '}') {
      out_.push_back('{');
      ++pos_;
      return {};
    }
    if (most && count_value(least) > count_value(*most)) {
      return fmt::format("numbers out of order in the count `{}`", in_.substr(pos_, at + 1 - pos_));
    }
    auto without_zeros = [](std::string_view number) {
      const std::size_t first = number.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view("0") : number.substr(first);
    };
    out_.push_back('{');
    out_.append(without_zeros(least));
    if (!most || most->data() != least.data()) {
      out_.push_back(',');
      if (most) out_.append(without_zeros(*most));
    }
    out_.push_back('}');
    pos_ = at + 1;
    return {};
  }

  std::string class_step() {
    const char c = in_[pos_];
    if (c == ']') return close_class();
    if (c == '-') {
      dash();
      return {};
    }
    if (c == '\\') {
      const bool set = class_escape_at(pos_);
      if (std::string failed = escape(); !failed.empty()) return failed;
      member(set);
      return {};
    }
    if (c == '[' || c == '^') {
      // RE2 would read `[` as the start of a named class, and `^` as a negation in the
      // alternation a class may become.
      out_.push_back('\\');
      out_.push_back(c);
      ++pos_;
    } else {
      // A character of several bytes is one member.
      do {
        out_.push_back(in_[pos_++]);
      } while (pos_ < in_.size() && (static_cast<unsigned char>(in_[pos_]) & 0xc0) == 0x80);
    }
    member(false);
    return {};
  }

  // Whether a class escape (`\d`, `\s`, `\p{...}` and their capitals), which stands for a set of
  // characters, starts at `at`.
  bool class_escape_at(std::size_t at) const {
    return at + 1 < in_.size() && in_[at] == '\\' &&
           std::string_view("dDwWsSpP").find(in_[at + 1]) != std::string_view::npos;
  }

  void open_class() {
    if (in_.substr(pos_).starts_with("[^]")) {
      out_.append("(?s:.)");
      pos_ += 3;
    } else if (in_.substr(pos_).starts_with("[]")) {
      out_.append(kNothing);
      pos_ += 2;
    } else {
      class_.emplace();
      class_->start = out_.size();
      out_.push_back('[');
      ++pos_;
      if (pos_ < in_.size() && in_[pos_] == '^') {
        class_->negated = true;
        out_.push_back('^');
        ++pos_;
      }
      // RE2 would read a `]` here as a literal; in ECMA-262 it closes an empty class, which the
      // two cases above took. Nothing else differs at the start of a class.
    }
  }

  // Notes a member just written into the open class: a class escape (`set`) or one character.
  void member(bool set) {
    OpenClass& open = *class_;
    open.member_before = !open.range_open && !set;
    open.range_open = false;
  }

  // A `-` in a class: between two single characters it makes a range; elsewhere it is itself a
  // member, next to a class escape too, as ECMA-262 reads it without the `u` flag and as schemas
  // in use rely on (`[\w-.]`).
  void dash() {
    OpenClass& open = *class_;
    ++pos_;
    if (open.member_before && pos_ < in_.size() && in_[pos_] != ']' && !class_escape_at(pos_)) {
      open.member_before = false;
      open.range_open = true;
      out_.push_back('-');
      return;
    }
    out_.append("\\-");
    member(false);
  }

  void add_outside_set(OutsideSet set) {
    OpenClass& open = *class_;
    open.non_space = open.non_space || set.space;
    open.outside_sets.push_back(std::move(set));
  }

  // Ends the open class. One whose members all fit RE2's class syntax is written as it is; one
  // with other members becomes the alternation of its members, which is the same union. A
  // negated one is the complement of that union, which is the intersection of the sets the
  // outside members leave out, less the other members. With `\S` among them that is a few white
  // space characters, found by trying each. Otherwise it is a union of General_Category values
  // less the other members: for each value's group G, `[^...\P{G}]` (all but the other members
  // and what is outside G), and the alternation of those.
  std::string close_class() {
    const OpenClass open = std::move(*class_);
    class_.reset();
    ++pos_;
    if (open.outside_sets.empty()) {
      out_.push_back(']');
      return {};
    }
    const std::string body = out_.substr(open.start + (open.negated ? 2 : 1));
    out_.resize(open.start);
    std::string either = "(?:";
    if (!body.empty()) either.append("[").append(body).append("]|");
    for (std::size_t i = 0; i < open.outside_sets.size(); ++i) {
      if (i > 0) either.push_back('|');
      either.append("[^").append(open.outside_sets[i].members).append("]");
    }
    either.push_back(')');
    if (!open.negated) {
      out_.append(either);
      return {};
    }
    if (!open.non_space) {
      std::uint32_t categories = ~std::uint32_t{0};
      for (const OutsideSet& set : open.outside_sets) categories &= set.categories;
      const std::vector<std::string_view> groups = groups_of(categories);
      if (groups.empty()) {
        out_.append(kNothing);
      } else if (body.empty()) {
        out_.push_back('[');
        for (const std::string_view group : groups) out_.append("\\p{").append(group).append("}");
        out_.push_back(']');
      } else {
        out_.append("(?:");
        for (std::size_t i = 0; i < groups.size(); ++i) {
          if (i > 0) out_.push_back('|');
          out_.append("[^").append(body).append("\\P{").append(groups[i]).append("}]");
        }
        out_.push_back(')');
      }
      return {};
    }
    const re2::RE2 members(either, re2::RE2::Quiet);
    if (!members.ok()) return members.error();
    std::vector<CodePointRange> left;
    for (const CodePointRange& range : kSpaceRanges) {
      for (char32_t code_point = range.first; code_point <= range.last; ++code_point) {
        std::string text;
        append_utf8(text, code_point);
        if (re2::RE2::FullMatch(text, members)) continue;
        if (!left.empty() && left.back().last + 1 == code_point) {
          left.back().last = code_point;
        } else {
          left.push_back({code_point, code_point});
        }
      }
    }
    if (left.empty()) {
      out_.append(kNothing);
    } else {
      out_.append("[").append(class_body(left)).append("]");
    }
    return {};
  }

  std::string group() {
    const std::string_view rest = in_.substr(pos_);
    if (!rest.starts_with("(?")) {
      out_.push_back('(');
      ++pos_;
      return {};
    }
    if (rest.starts_with("(?:")) {
      out_.append("(?:");
      pos_ += 3;
      return {};
    }
    if (rest.starts_with("(?=") || rest.starts_with("(?!")) {
      return fmt::format("lookahead `{}` is not supported", rest.substr(0, 3));
    }
    if (rest.starts_with("(?<=") || rest.starts_with("(?<!")) {
      return fmt::format("lookbehind `{}` is not supported", rest.substr(0, 4));
    }
    if (rest.starts_with("(?<")) {
      out_.append("(?P<");
      pos_ += 3;
      return {};
    }
    return fmt::format("unknown group `{}`", rest.substr(0, 3));
  }

  std::optional<std::uint32_t> read_hex(std::size_t count) {
    if (pos_ + count > in_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const int digit = hex_digit_value(in_[pos_ + i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    pos_ += count;
    return value;
  }

  // `\u` escapes: four hex digits (a surrogate pair of two such escapes forms one code point),
  // or `\u{...}`.
  std::string unicode_escape() {
    if (pos_ < in_.size() && in_[pos_] == '{') {
      const std::size_t close = in_.find('}', pos_);
      if (close == std::string_view::npos || close == pos_ + 1 || close - pos_ > 7) {
        return "invalid escape `\\u{`";
      }
      std::uint32_t value = 0;
      for (std::size_t i = pos_ + 1; i < close; ++i) {
        const int digit = hex_digit_value(in_[i]);
        if (digit < 0) return "invalid escape `\\u{`";
        value = value * 16 + static_cast<std::uint32_t>(digit);
      }
      if (value > 0x10ffff) return "invalid escape `\\u{`: beyond U+10FFFF";
      pos_ = close + 1;
      append_code_point(out_, value);
      return {};
    }
    const std::optional<std::uint32_t> unit = read_hex(4);
    if (!unit) return "invalid escape `\\u`: four hex digits expected";
    if (*unit >= 0xd800 && *unit <= 0xdbff && in_.substr(pos_).starts_with("\\u")) {
      const std::size_t saved = pos_;
      pos_ += 2;
      const std::optional<std::uint32_t> low = read_hex(4);
      if (low && *low >= 0xdc00 && *low <= 0xdfff) {
        append_code_point(out_, 0x10000 + ((*unit - 0xd800) << 10) + (*low - 0xdc00));
        return {};
      }
      pos_ = saved;
    }
    if (*unit >= 0xd800 && *unit <= 0xdfff) {
      return "a lone surrogate escape cannot match UTF-8 text";
    }
    append_code_point(out_, *unit);
    return {};
  }

  // A set given by RE2 group names, or (`outside`) everything outside them. RE2 negates a single
  // group anywhere, and a union of groups outside a class; inside one, the complement of a union
  // is a member of its own.
  void append_set(std::string_view groups, bool outside) {
    if (groups.find(' ') == std::string_view::npos) {
      out_.append(outside ? "\\P{" : "\\p{").append(groups).append("}");
      return;
    }
    const std::uint32_t categories = category_mask(groups);
    std::string members;
    while (!groups.empty()) members.append("\\p{").append(take_word(groups)).append("}");
    if (class_ && outside) {
      add_outside_set({.members = std::move(members), .categories = categories});
    } else if (class_) {
      out_.append(members);
    } else {
      out_.append(outside ? "[^" : "[").append(members).append("]");
    }
  }

  std::string property_escape(char letter) {
    if (pos_ >= in_.size() || in_[pos_] != '{') {
      return fmt::format("invalid escape `\\{}`: `{{` expected", letter);
    }
    const std::size_t close = in_.find('}', pos_);
    if (close == std::string_view::npos) return fmt::format("invalid escape `\\{}{{`", letter);
    std::string_view name = in_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    std::string_view key;
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      key = name.substr(0, equals);
      if (key != "General_Category" && key != "gc" && key != "Script" && key != "sc") {
        return fmt::format("unicode property `{}` is not supported", key);
      }
      name = name.substr(equals + 1);
    }
    const PropertySet* category = general_category(name);
    if (key == "Script" || key == "sc") {
      if (category != nullptr) return fmt::format("unknown script `{}`", name);
    } else if (category == nullptr && !key.empty()) {
      return fmt::format("unknown general category `{}`", name);
    }
    if (category == nullptr) {
      // A script or another property: RE2 knows it by the same name, or refuses it.
      append_set(name, letter == 'P');
    } else {
      append_set(category->groups, category->outside != (letter == 'P'));
    }
    return {};
  }

  // One escape starting at the backslash; an empty result means it was written out.
  std::string escape() {
    if (pos_ + 1 >= in_.size()) return "the pattern ends with a lone `\\`";
    const char c = in_[pos_ + 1];
    pos_ += 2;
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 't':
      case 'n':
      case 'r':
      case 'f':
      case 'v':
        out_.push_back('\\');
        out_.push_back(c);
        return {};
      case 'b':
        out_.append(class_ ? "\\x08" : "\\b");
        return {};
      case 'B':
        if (class_) return "invalid escape `\\B` in a character class";
        out_.append("\\B");
        non_boundary_ = true;
        return {};
      case 's':
        if (class_) {
          out_.append(space_set());
        } else {
          out_.append("[").append(space_set()).append("]");
        }
        return {};
      case 'S':
        if (class_) {
          add_outside_set({.members = space_set(), .space = true});
        } else {
          out_.append("[^").append(space_set()).append("]");
        }
        return {};
      case '0':
        if (pos_ < in_.size() && is_ascii_digit(in_[pos_])) {
          return "octal escapes are not supported";
        }
        out_.append("\\x00");
        return {};
      case 'x': {
        const std::optional<std::uint32_t> value = read_hex(2);
        if (!value) return "invalid escape `\\x`: two hex digits expected";
        append_code_point(out_, *value);
        return {};
      }
      case 'u':
        return unicode_escape();
      case 'c': {
        if (pos_ >= in_.size() ||
            !((in_[pos_] >= 'a' && in_[pos_] <= 'z') || (in_[pos_] >= 'A' && in_[pos_] <= 'Z'))) {
          return "invalid escape `\\c`: a letter expected";
        }
        append_code_point(out_, static_cast<std::uint32_t>(in_[pos_]) % 32);
        ++pos_;
        return {};
      }
      case 'p':
      case 'P':
        return property_escape(c);
      case 'k':
        return "named backreferences (`\\k<...>`) are not supported";
      default:
        if (c >= '1' && c <= '9') return fmt::format("backreference `\\{}` is not supported", c);
        if (is_ecma_syntax_character(c)) {
          out_.push_back('\\');
          out_.push_back(c);
          return {};
        }
        return fmt::format("invalid escape `\\{}`", c);
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::optional<OpenClass> class_;
  bool non_boundary_ = false;  // `\B` was written
  std::string out_;
};

}  // namespace

std::expected<std::string, std::string> translate_ecma_regex(std::string_view pattern) {
  return Translator(pattern).run();
}

CodePointSet ecma_space_set() {
  return CodePointSet(std::begin(kSpaceRanges), std::end(kSpaceRanges));
}

std::optional<CodePointSet> ecma_property_set(std::string_view name) {
  std::string_view key;
  if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
    key = name.substr(0, equals);
    name = name.substr(equals + 1);
  }
  const PropertySet* category = general_category(name);
  std::string_view groups = name;
  if (category != nullptr && key != "Script" && key != "sc") groups = category->groups;
  CodePointSet members;
  while (!groups.empty()) {
    std::optional<CodePointSet> group = re2_unicode_group(take_word(groups));
    if (!group) return std::nullopt;
    members.insert(members.end(), group->begin(), group->end());
  }
  members = normalized(std::move(members));
  return category != nullptr && category->outside ? complement(members) : members;
}

}  // namespace base
