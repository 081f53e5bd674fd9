// Patterns of one counted group, read with the count as bits instead of copies of the group.
#include "base/schema/counted_group.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/num/saturating.hpp"
#include "base/schema/ecma_translation.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace base {
namespace {

// Past these the form is left to RE2: a sequence of more places, atoms of more kinds than a mask
// holds, counts past what a read could afford, or bits that would not fit a few megabytes.
constexpr std::size_t kMostCountPlaces = 2048;
constexpr std::size_t kMostCountAtoms = 64;
constexpr std::size_t kMostCountWords = 1 << 18;
// Edges between places: a group of many items that may each be empty joins every one to each
// that may follow it, so their number grows with the square of the places.
constexpr std::size_t kMostCountEdges = 1 << 16;

// What telling a character beyond ASCII of the atoms costs, in steps: one RE2 match of all of
// them, once per character and read.
constexpr std::size_t kCountLookupSteps = 64;
// What moving to the next character costs, in steps, beside the places followed through it:
// reading it, telling its atoms and turning the state over take about as long as sixteen steps.
constexpr std::size_t kCharacterSteps = 16;
// The characters beyond ASCII a read remembers the atoms of.
constexpr std::size_t kMostLookedUp = 1 << 16;
// A read from one start first follows one path at a time, for at most this many steps for each
// byte of its window (and a few more), and never deeper than this many characters: past either,
// the full read decides.
constexpr std::size_t kPathStepsPerByte = 24;
constexpr std::size_t kPathSteps = 1024;
constexpr std::size_t kMostPathDepth = 1 << 21;
// An edge a path tries, or a step back, takes about as long as four steps of counting; a path
// deeper than it has been in this read takes memory never touched before, twice that for each
// character.
constexpr std::size_t kPathEdgeSteps = 4;
constexpr std::size_t kPathDepthSteps = 8;

// An atom, repeated from `least` to `most` times (without end when none).
struct CountItem {
  std::size_t atom = 0;
  std::uint64_t least = 1;
  std::optional<std::uint64_t> most = 1;
  bool braced = false;  // the count is written in braces
};

// The pattern as a sequence: atoms before the group, in it, after it; the group's count.
struct CountForm {
  bool starts_anchored = false;
  bool ends_anchored = false;
  std::vector<std::string> atoms;  // each atom's own text, once
  std::vector<CountItem> before;
  std::vector<CountItem> inner;
  std::vector<CountItem> after;
  bool has_group = false;
  std::uint64_t least = 0;
  std::optional<std::uint64_t> most;
};

// Reads a pattern into its CountForm, or finds it is not one: any construct but one-character
// atoms, their repetitions, one group under a count in braces and anchors at either end.
class CountFormReader {
 public:
  CountFormReader(std::string_view pattern, CountedPart counted)
      : in_(pattern), counted_(counted) {}

  std::optional<CountForm> run() {
    if (at_end()) return std::nullopt;
    if (in_[0] == '^') {
      form_.starts_anchored = true;
      ++pos_;
    }
    while (!at_end()) {
      if (in_[pos_] == '$' && pos_ + 1 == in_.size()) {
        form_.ends_anchored = true;
        ++pos_;
        break;
      }
      if (in_[pos_] == '(') {
        if (!group()) return std::nullopt;
        continue;
      }
      const std::optional<CountItem> item = read_item();
      if (!item) return std::nullopt;
      (form_.has_group ? form_.after : form_.before).push_back(*item);
    }
    if (!form_.has_group && counted_ == CountedPart::group_or_atom) atom_as_group();
    if (!form_.has_group) return std::nullopt;
    return std::move(form_);
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }

  // Without a group, the atom under the largest count in braces is read as a group of itself:
  // `^.{0,5000}$` as `^(?:.){0,5000}$`.
  void atom_as_group() {
    std::vector<CountItem>& items = form_.before;
    auto size = [](const CountItem& item) { return item.most ? *item.most : item.least; };
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].braced && (!chosen || size(items[i]) > size(items[*chosen]))) chosen = i;
    }
    if (!chosen) return;
    const CountItem counted = items[*chosen];
    form_.inner = {CountItem{.atom = counted.atom}};
    form_.least = counted.least;
    form_.most = counted.most;
    form_.after.assign(items.begin() + static_cast<std::ptrdiff_t>(*chosen) + 1, items.end());
    items.resize(*chosen);
    form_.has_group = true;
  }

  bool group() {
    if (form_.has_group) return false;
    const std::string_view rest = in_.substr(pos_);
    if (rest.starts_with("(?:")) {
      pos_ += 3;
    } else if (rest.starts_with("(?<") && !rest.starts_with("(?<=") && !rest.starts_with("(?<!")) {
      const std::size_t close = rest.find('>');
      if (close == std::string_view::npos) return false;
      pos_ += close + 1;
    } else if (rest.starts_with("(?")) {
      return false;
    } else {
      ++pos_;
    }
    while (!at_end() && in_[pos_] != ')') {
      const std::optional<CountItem> item = read_item();
      if (!item) return false;
      form_.inner.push_back(*item);
    }
    if (at_end() || form_.inner.empty()) return false;
    ++pos_;
    if (at_end() || in_[pos_] != '{') return false;
    const std::optional<CountItem> count = quantifier();
    if (!count) return false;
    form_.least = count->least;
    form_.most = count->most;
    form_.has_group = true;
    return true;
  }

  std::optional<CountItem> read_item() {
    const std::optional<std::string_view> atom = atom_text();
    if (!atom) return std::nullopt;
    const auto known = std::find(form_.atoms.begin(), form_.atoms.end(), *atom);
    const std::size_t index = static_cast<std::size_t>(known - form_.atoms.begin());
    if (known == form_.atoms.end()) {
      if (form_.atoms.size() >= kMostCountAtoms) return std::nullopt;
      form_.atoms.emplace_back(*atom);
    }
    CountItem item;
    if (!at_end() && std::string_view("?*+{").find(in_[pos_]) != std::string_view::npos) {
      const std::optional<CountItem> count = quantifier();
      if (!count) return std::nullopt;
      item = *count;
    }
    item.atom = index;
    return item;
  }

  // `?`, `*`, `+`, `{a}`, `{a,}` or `{a,b}`, lazy or not (which no verdict depends on).
  std::optional<CountItem> quantifier() {
    CountItem count;
    const char c = in_[pos_++];
    if (c == '?') {
      count = CountItem{0, 0, 1};
    } else if (c == '*') {
      count = CountItem{0, 0, std::nullopt};
    } else if (c == '+') {
      count = CountItem{0, 1, std::nullopt};
    } else {
      const std::optional<std::uint64_t> least = number();
      if (!least || at_end()) return std::nullopt;
      count.least = *least;
      count.most = *least;
      if (in_[pos_] == ',') {
        ++pos_;
        count.most = std::nullopt;
        if (!at_end() && in_[pos_] != '}') {
          count.most = number();
          if (!count.most || *count.most < *least) return std::nullopt;
        }
      }
      if (at_end() || in_[pos_] != '}') return std::nullopt;
      ++pos_;
      count.braced = true;
    }
    if (!at_end() && in_[pos_] == '?') ++pos_;
    return count;
  }

  std::optional<std::uint64_t> number() {
    std::uint64_t value = 0;
    const std::size_t start = pos_;
    while (!at_end() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(in_[pos_] - '0');
      if (value > CountedGroup::kMostCount) return std::nullopt;
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return value;
  }

  // The text of the atom at the current place, which it moves past: `.`, a class, an escape
  // that stands for one character or a set of them, or a character.
  std::optional<std::string_view> atom_text() {
    const std::size_t start = pos_;
    const char c = in_[pos_];
    if (c == '.') {
      ++pos_;
    } else if (c == '[') {
      std::size_t at = pos_ + 1;
      if (at < in_.size() && in_[at] == '^') ++at;
      while (at < in_.size() && in_[at] != ']') at += in_[at] == '\\' ? 2 : 1;
      if (at >= in_.size()) return std::nullopt;
      pos_ = at + 1;
    } else if (c == '\\') {
      if (!escape()) return std::nullopt;
    } else {
      if (std::string_view("^$\\.*+?()[]{}|").find(c) != std::string_view::npos) {
        return std::nullopt;
      }
      const Utf8Step step = decode_utf8_at(in_, pos_);
      if (!step.valid) return std::nullopt;
      pos_ += step.length;
    }
    return in_.substr(start, pos_ - start);
  }

  // An escape of one character or one set: a boundary, a reference to a group and the halves
  // of a character written as two escapes are not.
  bool escape() {
    if (pos_ + 1 >= in_.size()) return false;
    const char e = in_[pos_ + 1];
    std::size_t at = pos_ + 2;
    auto hex_digits = [&](std::size_t count) {
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < count; ++i, ++at) {
        const int digit = at < in_.size() ? hex_digit_value(in_[at]) : -1;
        if (digit < 0) return std::optional<std::uint32_t>();
        value = value * 16 + static_cast<std::uint32_t>(digit);
      }
      return std::optional<std::uint32_t>(value);
    };
    if (std::string_view("dDwWsStnrfv").find(e) != std::string_view::npos) {
    } else if (e == 'p' || e == 'P' || (e == 'u' && at < in_.size() && in_[at] == '{')) {
      const std::size_t close = in_.find('}', at);
      if (at >= in_.size() || in_[at] != '{' || close == std::string_view::npos) return false;
      at = close + 1;
    } else if (e == 'u') {
      const std::optional<std::uint32_t> unit = hex_digits(4);
      if (!unit || (*unit >= 0xd800 && *unit <= 0xdfff)) return false;
    } else if (e == 'x') {
      if (!hex_digits(2)) return false;
    } else if (e == 'c') {
      if (at >= in_.size() || !((in_[at] | 0x20) >= 'a' && (in_[at] | 0x20) <= 'z')) return false;
      ++at;
    } else if (e == '0') {
      if (at < in_.size() && in_[at] >= '0' && in_[at] <= '9') return false;
    } else if (static_cast<unsigned char>(e) >= 0x80 || (e >= '0' && e <= '9') ||
               ((e | 0x20) >= 'a' && (e | 0x20) <= 'z')) {
      return false;
    }
    pos_ = at;
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  CountedPart counted_;
  CountForm form_;
};

// How a place is entered from one before it: outside the group from outside, into the group's
// first iteration, within one iteration, into the next iteration, or out of the group after an
// iteration whose count the group allows.
enum class CountEdgeKind : std::uint8_t { plain, enter, within, iterate, leave };

struct CountEdge {
  std::uint32_t to = 0;
  CountEdgeKind kind = CountEdgeKind::plain;
};

// A part of the sequence: the places a match of it starts and ends at, and whether it may be
// empty.
struct CountPart {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> last;
  bool nullable = true;
};

}  // namespace

// The sequence's places (one per character an atom matches, a repetition without end looping on
// its last), the edges between them, and where a match may start and end.
struct CountedGroup::Program {
  std::unique_ptr<re2::RE2::Set> atoms;
  std::array<std::uint64_t, 128> ascii_atoms{};  // the atoms each ASCII character is of
  std::vector<std::uint8_t> atom_of;             // by place
  std::vector<std::uint8_t> inside;              // by place: in the group
  std::vector<std::uint32_t> slot;  // by place: its flag outside the group, its bits inside
  std::vector<std::vector<CountEdge>> edges;  // by place they leave
  std::vector<CountEdge> starts;              // places a match starts at (plain or enter)
  std::vector<std::uint8_t> ends;             // by place: a match may end there
  std::size_t outside_places = 0;
  std::size_t inside_places = 0;
  bool matches_empty = false;
  bool starts_anchored = false;
  bool ends_anchored = false;
  // Iterations count in bits 0..bits-1: the iterations before the current one. A count without
  // end holds its last bit for all counts from there on.
  std::size_t bits = 1;
  std::size_t words = 1;
  bool saturates = false;
  std::size_t leave_from = 0;  // bits from which an iteration may be the group's last
  // Where one count at a place is as good as any other it holds for every way on, only that one
  // is kept: with no least to reach (leave_from 0) the fewest iterations leave the most room,
  // and with no most (saturates) the most iterations are as good as any fewer. A read from
  // every start, or an iteration that may split a word anywhere (`(?:\S+\s*)`), then moves one
  // word of bits per place instead of one per 64 counts it may have reached.
  bool keeps_fewest = false;
  bool keeps_most = false;
};

namespace {

class CountProgramBuilder {
 public:
  explicit CountProgramBuilder(CountedGroup::Program& program) : p_(program) {}

  // Whether the sequence would need more edges than a program keeps: it is then not built.
  bool too_many_edges() const { return edge_count_ > kMostCountEdges; }

  std::optional<CountPart> item(const CountItem& item, bool inside) {
    if (item.most && *item.most == 0) return CountPart{};
    const std::uint64_t copies = item.most ? *item.most : std::max<std::uint64_t>(item.least, 1);
    if (p_.atom_of.size() + copies > kMostCountPlaces) return std::nullopt;
    const auto first = static_cast<std::uint32_t>(p_.atom_of.size());
    for (std::uint64_t i = 0; i < copies; ++i) {
      p_.atom_of.push_back(static_cast<std::uint8_t>(item.atom));
      p_.inside.push_back(inside ? 1 : 0);
      p_.edges.emplace_back();
    }
    const CountEdgeKind kind = inside ? CountEdgeKind::within : CountEdgeKind::plain;
    for (std::uint32_t i = first; i + 1 < first + copies; ++i) add_edge(i, {i + 1, kind});
    const auto last_place = static_cast<std::uint32_t>(first + copies - 1);
    CountPart part;
    part.first = {first};
    part.nullable = item.least == 0;
    if (item.most) {
      for (std::uint64_t i = std::max<std::uint64_t>(item.least, 1) - 1; i < copies; ++i) {
        part.last.push_back(static_cast<std::uint32_t>(first + i));
      }
    } else {
      add_edge(last_place, {last_place, kind});
      part.last = {last_place};
    }
    return part;
  }

  // The parts one after another, each ending place joined to the starts of those that may
  // follow it.
  CountPart sequence(const std::vector<CountPart>& parts) {
    CountPart whole;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      for (std::size_t j = i + 1; j < parts.size(); ++j) {
        join(parts[i].last, parts[j].first);
        if (!parts[j].nullable) break;
      }
      if (whole.nullable) append(whole.first, parts[i].first);
      if (parts[i].nullable) {
        append(whole.last, parts[i].last);
      } else {
        whole.last = parts[i].last;
      }
      whole.nullable = whole.nullable && parts[i].nullable;
    }
    return whole;
  }

  // The group's iterations: each may end where the next begins.
  void iterate(const CountPart& inner) {
    if (!room_for(inner.last.size() * inner.first.size())) return;
    for (const std::uint32_t from : inner.last) {
      for (const std::uint32_t to : inner.first) add_edge(from, {to, CountEdgeKind::iterate});
    }
  }

 private:
  static void append(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
  }

  void join(const std::vector<std::uint32_t>& from, const std::vector<std::uint32_t>& to) {
    if (!room_for(from.size() * to.size())) return;
    for (const std::uint32_t f : from) {
      for (const std::uint32_t t : to) {
        const bool in_from = p_.inside[f] != 0;
        const bool in_to = p_.inside[t] != 0;
        const CountEdgeKind kind = in_from == in_to
                                       ? (in_from ? CountEdgeKind::within : CountEdgeKind::plain)
                                       : (in_to ? CountEdgeKind::enter : CountEdgeKind::leave);
        add_edge(f, {t, kind});
      }
    }
  }

  // Past kMostCountEdges no more are kept and the program is not to be used.
  bool room_for(std::size_t more) {
    if (edge_count_ + more <= kMostCountEdges) return true;
    edge_count_ = kMostCountEdges + 1;
    return false;
  }
  void add_edge(std::uint32_t from, CountEdge edge) {
    if (++edge_count_ > kMostCountEdges) return;
    p_.edges[from].push_back(edge);
  }

  CountedGroup::Program& p_;
  std::size_t edge_count_ = 0;
};

// The state of a read: a flag for each place outside the group, and the bits of iterations for
// each place inside it with the range of words that may hold any.
struct CountState {
  std::vector<std::uint8_t> flags;
  std::vector<std::uint64_t> bits;
  std::vector<std::uint32_t> low;   // the first word that may hold a bit
  std::vector<std::uint32_t> high;  // one past the last; none when low >= high

  void size_for(const CountedGroup::Program& p, std::size_t words) {
    flags.assign(p.outside_places, 0);
    bits.assign(p.inside_places * words, 0);
    low.assign(p.inside_places, 0);
    high.assign(p.inside_places, 0);
  }
};

}  // namespace

std::optional<CountedGroup> CountedGroup::compile(std::string_view pattern,
                                                  std::uint64_t least_count, CountedPart counted) {
  std::optional<CountForm> form = CountFormReader(pattern, counted).run();
  if (!form) return std::nullopt;
  if ((form->most ? *form->most : form->least) < least_count || (form->most && *form->most == 0)) {
    return std::nullopt;
  }
  auto program = std::make_shared<Program>();
  Program& p = *program;
  // Each atom on its own, translated as the whole pattern's would be: RE2 tells its characters.
  re2::RE2::Options options(re2::RE2::Quiet);
  p.atoms = std::make_unique<re2::RE2::Set>(options, re2::RE2::ANCHOR_BOTH);
  for (const std::string& atom : form->atoms) {
    const std::expected<std::string, std::string> translated = translate_ecma_regex(atom);
    if (!translated || p.atoms->Add(*translated, nullptr) < 0) return std::nullopt;
  }
  if (!p.atoms->Compile()) return std::nullopt;
  std::vector<int> matched;
  for (int c = 0; c < 128; ++c) {
    matched.clear();
    if (!p.atoms->Match(std::string(1, static_cast<char>(c)), &matched)) continue;
    for (const int atom : matched) p.ascii_atoms[static_cast<std::size_t>(c)] |= 1ULL << atom;
  }

  CountProgramBuilder builder(p);
  auto parts_of = [&](const std::vector<CountItem>& items, bool inside) {
    std::vector<CountPart> parts;
    for (const CountItem& item : items) {
      std::optional<CountPart> part = builder.item(item, inside);
      if (!part) return std::optional<std::vector<CountPart>>();
      parts.push_back(std::move(*part));
    }
    return std::optional<std::vector<CountPart>>(std::move(parts));
  };
  std::optional<std::vector<CountPart>> before = parts_of(form->before, false);
  std::optional<std::vector<CountPart>> inner_parts = parts_of(form->inner, true);
  std::optional<std::vector<CountPart>> after = parts_of(form->after, false);
  if (!before || !inner_parts || !after) return std::nullopt;
  const CountPart inner = builder.sequence(*inner_parts);
  if (inner.first.empty()) return std::nullopt;  // a group of nothing but empty repetitions
  // An iteration that may be empty pads any count up to the least: only the most then holds.
  std::uint64_t least = inner.nullable ? 0 : form->least;
  const std::optional<std::uint64_t> most = form->most;
  if (!most || *most > 1) builder.iterate(inner);
  CountPart group = inner;
  group.nullable = least == 0;
  std::vector<CountPart> parts = std::move(*before);
  parts.push_back(group);
  for (CountPart& part : *after) parts.push_back(std::move(part));
  const CountPart whole = builder.sequence(parts);
  if (builder.too_many_edges()) return std::nullopt;

  if (most) {
    p.bits = static_cast<std::size_t>(*most);
  } else {
    p.bits = static_cast<std::size_t>(std::max<std::uint64_t>(least, 1));
    p.saturates = true;
  }
  p.leave_from = static_cast<std::size_t>(std::max<std::uint64_t>(least, 1) - 1);
  p.keeps_most = p.saturates;
  p.keeps_fewest = !p.saturates && p.leave_from == 0;
  p.words = (p.bits + 63) / 64;
  for (std::size_t place = 0; place < p.atom_of.size(); ++place) {
    p.slot.push_back(
        static_cast<std::uint32_t>(p.inside[place] ? p.inside_places++ : p.outside_places++));
  }
  if (p.inside_places * p.words > kMostCountWords) return std::nullopt;
  for (const std::uint32_t place : whole.first) {
    p.starts.push_back({place, p.inside[place] ? CountEdgeKind::enter : CountEdgeKind::plain});
  }
  p.ends.assign(p.atom_of.size(), 0);
  for (const std::uint32_t place : whole.last) p.ends[place] = 1;
  p.matches_empty = whole.nullable;
  p.starts_anchored = form->starts_anchored;
  p.ends_anchored = form->ends_anchored;
  return CountedGroup(std::move(program));
}

namespace {

// The atoms each character of a text is of, as a read meets them: ASCII from the program's table,
// any other character by one RE2 match of all the atoms, remembered for the rest of the read and
// paid in `steps`. Invalid UTF-8 is of no atom.
class CharacterAtoms {
 public:
  explicit CharacterAtoms(const CountedGroup::Program& p) : p_(p) {}

  struct Character {
    std::uint64_t atoms = 0;
    std::size_t length = 1;
  };

  Character at(std::string_view text, std::size_t at, std::size_t& steps) {
    if (const auto byte = static_cast<unsigned char>(text[at]); byte < 0x80) {
      return {p_.ascii_atoms[byte], 1};
    }
    const Utf8Step step = decode_utf8_at(text, at);
    if (!step.valid) return {0, step.length};
    return {of(step.code_point, text.substr(at, step.length), steps), step.length};
  }

 private:
  std::uint64_t of(char32_t code_point, std::string_view character, std::size_t& steps) {
    // A text of ever new characters would grow the table to every code point: it starts over
    // instead, each character then looked up again at its price.
    if (looked_up_.size() >= kMostLookedUp) looked_up_.clear();
    const auto [found, fresh] = looked_up_.try_emplace(code_point, 0);
    if (fresh) {
      steps += kCountLookupSteps;
      matched_.clear();
      if (p_.atoms->Match(character, &matched_)) {
        for (const int atom : matched_) found->second |= 1ULL << atom;
      }
    }
    return found->second;
  }

  const CountedGroup::Program& p_;
  std::unordered_map<char32_t, std::uint64_t> looked_up_;
  std::vector<int> matched_;
};

// A read from one start that follows one path at a time, the way a backtracking reader does: each
// repetition first takes all it can, the group iterates before it is left, and a path that fails
// goes back to the last choice it made. Limits users write (`^(?:[^\n]{0,80}\n?){1,2000}$` over
// lines of 79 characters, `^(?:a+){2,100000}$`, `^(?:\S+\s*){2,100000}$`) are settled along the
// first path, in steps in proportion to the text, where counting keeps tens of places or whole
// ranges of counts live at each character. A path's iterations are counted exactly. The verdict,
// or none where `limit` steps (or the paths' depth) ran out first: the full read then decides.
std::optional<bool> read_one_path_at_a_time(const CountedGroup::Program& p, std::string_view text,
                                            std::size_t begin, std::size_t end,
                                            CharacterAtoms& characters, std::size_t& steps,
                                            std::size_t limit) {
  constexpr std::uint32_t kBeforeMatch = std::numeric_limits<std::uint32_t>::max();
  // A place a path is at, with the edge it tries next, the iterations of the group before the
  // current one and the length of the character after it (0 at the window's end): twelve bytes,
  // as a path may be as deep as the text is long.
  struct Step {
    std::uint32_t place;
    std::uint32_t next_edge = 0;
    std::uint32_t count : 28 = 0;
    std::uint32_t length : 4 = 0;
  };
  auto accepts = [&](std::uint32_t place, std::uint32_t count, std::size_t at) {
    if (p.ends_anchored && at != text.size()) return false;
    if (place == kBeforeMatch) return p.matches_empty;
    return p.ends[place] != 0 && (p.inside[place] == 0 || count >= p.leave_from);
  };
  std::vector<Step> path;
  std::size_t deepest = 0;
  path.reserve(std::min(end - begin, kMostPathDepth) + 1);
  std::size_t at = begin;   // where the last step's character starts
  std::uint64_t atoms = 0;  // that character's atoms
  auto character_at = [&](Step& step) {
    atoms = 0;
    step.length = 0;
    if (at >= end) return;
    const CharacterAtoms::Character character = characters.at(text, at, steps);
    // A character the window cuts holds no match.
    if (at + character.length > end) return;
    atoms = character.atoms;
    step.length = static_cast<std::uint32_t>(character.length) & 0xf;
  };
  auto arrive = [&](std::uint32_t place, std::uint32_t count) {
    Step step{.place = place, .count = count & 0xfffffff};
    character_at(step);
    path.push_back(step);
    if (path.size() > deepest) {
      deepest = path.size();
      steps += kPathDepthSteps;
    }
    return accepts(place, count, at);
  };
  if (arrive(kBeforeMatch, 0)) return true;
  while (!path.empty()) {
    if (steps > limit || path.size() > kMostPathDepth) return std::nullopt;
    Step& step = path.back();
    const std::vector<CountEdge>& edges =
        step.place == kBeforeMatch ? p.starts : p.edges[step.place];
    if (step.length == 0 || step.next_edge >= edges.size()) {
      steps += kPathEdgeSteps;
      path.pop_back();
      if (!path.empty()) {
        at -= path.back().length;
        character_at(path.back());
      }
      continue;
    }
    const CountEdge edge = edges[step.next_edge++];
    steps += kPathEdgeSteps;
    if ((atoms >> p.atom_of[edge.to] & 1) == 0) continue;
    const std::uint32_t here = step.count;
    std::uint32_t count = 0;
    switch (edge.kind) {
      case CountEdgeKind::plain:
      case CountEdgeKind::enter:
        break;
      case CountEdgeKind::within:
        count = here;
        break;
      case CountEdgeKind::iterate:
        if (here + 1 < p.bits) {
          count = here + 1;
        } else if (p.saturates) {
          count = here;
        } else {
          continue;
        }
        break;
      case CountEdgeKind::leave:
        if (here < p.leave_from) continue;
        break;
    }
    at += step.length;
    if (arrive(edge.to, count)) return true;
  }
  return false;
}

}  // namespace

std::size_t CountedGroup::places() const {
  return program_->atom_of.size();
}

bool CountedGroup::starts_anchored() const {
  return program_->starts_anchored;
}

CountedGroupRead CountedGroup::read(std::string_view text, std::size_t begin, std::size_t end,
                                    bool anchored, std::size_t step_limit) const {
  const Program& p = *program_;
  CountedGroupRead out;
  end = std::min(end, text.size());
  if (begin > end || (p.starts_anchored && begin > 0) || (p.ends_anchored && end < text.size())) {
    return out;
  }
  const bool starts_anywhere = !anchored && !p.starts_anchored;
  CharacterAtoms characters(p);
  std::size_t steps = 0;
  if (!starts_anywhere) {
    const std::size_t path_limit = std::min(
        step_limit, saturating_add(saturating_mul(end - begin, kPathStepsPerByte), kPathSteps));
    const std::optional<bool> settled =
        read_one_path_at_a_time(p, text, begin, end, characters, steps, path_limit);
    if (settled) return CountedGroupRead{.matched = *settled, .steps = steps};
  }
  // Each character read moves a count up by one at most, so a read of a short text holds its
  // counts in the first few words: the state is as large as the window, not as the count.
  const std::size_t words = std::min(p.words, (end - begin) / 64 + 1);
  const std::size_t top_word = (p.bits - 1) / 64;
  const std::uint64_t top_mask =
      p.bits % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (p.bits % 64)) - 1;
  const std::size_t leave_word = p.leave_from / 64;
  const std::uint64_t leave_mask = ~std::uint64_t{0} << (p.leave_from % 64);

  CountState now;
  CountState next;
  now.size_for(p, words);
  next.size_for(p, words);
  std::vector<std::uint32_t> live_inside;  // places inside the group that hold bits
  std::vector<std::uint32_t> live_outside;
  std::vector<std::uint32_t> next_inside;
  std::vector<std::uint32_t> next_outside;
  // Setting the state up is paid as clearing it, a step for each eight words of flags, bits and
  // ranges, as many as a place followed through a character takes in time.
  steps += (p.outside_places + p.inside_places * (words + 2)) / 8;

  auto bits_of = [&](CountState& places, std::uint32_t place) {
    return places.bits.data() + static_cast<std::size_t>(p.slot[place]) * words;
  };
  // Whether an iteration that led to `place` may be the group's last.
  auto may_leave = [&](std::uint32_t place) {
    const std::size_t slot = p.slot[place];
    const std::uint32_t high = now.high[slot];
    if (now.low[slot] >= high || high <= leave_word) return false;
    const std::uint64_t* bits = bits_of(now, place);
    for (std::size_t w = std::max<std::size_t>(leave_word, now.low[slot]); w < high; ++w) {
      ++steps;
      if ((bits[w] & (w == leave_word ? leave_mask : ~std::uint64_t{0})) != 0) return true;
    }
    return false;
  };
  // Only the places the read is at are looked at: the places a match may end at may be
  // thousands (`(?:b){32}a{0,2000}`), and all but a few empty.
  auto accepts = [&] {
    for (const std::uint32_t place : live_outside) {
      if (p.ends[place] != 0) return true;
    }
    for (const std::uint32_t place : live_inside) {
      if (p.ends[place] != 0 && may_leave(place)) return true;
    }
    return false;
  };
  auto set_flag = [&](std::uint32_t place) {
    std::uint8_t& flag = next.flags[p.slot[place]];
    if (flag == 0) next_outside.push_back(place);
    flag = 1;
  };
  // Makes `place` live in `next`, with its words from `low` to `high` possibly set.
  auto widen = [&](std::uint32_t place, std::uint32_t low, std::uint32_t high) {
    const std::size_t slot = p.slot[place];
    if (next.low[slot] >= next.high[slot]) {
      next_inside.push_back(place);
      next.low[slot] = low;
      next.high[slot] = high;
    } else {
      next.low[slot] = std::min(next.low[slot], low);
      next.high[slot] = std::max(next.high[slot], high);
    }
  };
  auto enter = [&](std::uint32_t place) {
    bits_of(next, place)[0] |= 1;
    widen(place, 0, 1);
  };
  auto carry = [&](std::uint32_t from, std::uint32_t to, bool shift) {
    const std::size_t slot = p.slot[from];
    const std::uint32_t low = now.low[slot];
    const std::uint32_t high = now.high[slot];
    const std::uint64_t* source = bits_of(now, from);
    std::uint64_t* target = bits_of(next, to);
    if (!shift) {
      for (std::uint32_t w = low; w < high; ++w) target[w] |= source[w];
      steps += high - low;
      widen(to, low, high);
      return;
    }
    // The words the moved bits land in, so that ranges stay as narrow as the counts they hold
    // (a count moving up one word at a time must not leave a trail of empty words to read).
    std::uint32_t first = static_cast<std::uint32_t>(words);
    std::uint32_t last = 0;
    auto landed = [&](std::uint32_t w, std::uint64_t bits) {
      if (bits == 0) return;
      target[w] |= bits;
      first = std::min(first, w);
      last = std::max(last, w + 1);
    };
    for (std::uint32_t w = low; w < high; ++w) {
      std::uint64_t moved = source[w] << 1;
      if (w == top_word) moved &= top_mask;
      landed(w, moved);
      if (w + 1 <= top_word && w + 1 < words) landed(w + 1, source[w] >> 63);
    }
    // A count without end keeps its last bit: more iterations are as good as that many.
    if (p.saturates && high > top_word && (source[top_word] >> ((p.bits - 1) % 64) & 1) != 0) {
      landed(static_cast<std::uint32_t>(top_word), std::uint64_t{1} << ((p.bits - 1) % 64));
    }
    steps += high - low;
    if (first < last) widen(to, first, last);
  };
  // Leaves `place` in `next` with the one count that is as good as all it holds.
  auto keep_one = [&](std::uint32_t place) {
    const std::size_t slot = p.slot[place];
    const std::uint32_t low = next.low[slot];
    const std::uint32_t high = next.high[slot];
    std::uint64_t* bits = bits_of(next, place);
    // The count looked for is near its end of the range (a start enters at the bottom, the
    // counts carried sit at the top); the range is cleared as the state is set up, eight words a
    // step.
    steps += (high - low) / 8;
    std::uint32_t kept = high;
    for (std::uint32_t i = 0; i < high - low; ++i) {
      ++steps;
      const std::uint32_t w = p.keeps_fewest ? low + i : high - 1 - i;
      if (bits[w] != 0) {
        kept = w;
        break;
      }
    }
    if (kept == high) return;
    const std::uint64_t word = bits[kept];
    std::fill(bits + low, bits + high, 0);
    bits[kept] =
        p.keeps_fewest ? word & (~word + 1) : std::uint64_t{1} << (63 - std::countl_zero(word));
    next.low[slot] = kept;
    next.high[slot] = kept + 1;
  };
  std::size_t at = begin;
  while (true) {
    const bool may_start = at == begin || starts_anywhere;
    if (p.matches_empty && may_start && (!p.ends_anchored || at == text.size())) {
      out.matched = true;
      break;
    }
    if ((!p.ends_anchored || at == text.size()) && accepts()) {
      out.matched = true;
      break;
    }
    if (at == end || (live_inside.empty() && live_outside.empty() && !may_start)) break;
    if (steps > step_limit) {
      out.finished = false;
      break;
    }
    steps += kCharacterSteps;
    const auto [atoms, length] = characters.at(text, at, steps);
    if (at + length > end) break;  // a character the window cuts holds no match
    auto admits = [&](std::uint32_t place) { return (atoms >> p.atom_of[place] & 1) != 0; };
    // Edges from outside the group (and a match's starts) carry a flag: on outside, or into the
    // group's first iteration.
    auto follow_flags = [&](const std::vector<CountEdge>& edges) {
      for (const CountEdge& edge : edges) {
        ++steps;
        if (!admits(edge.to)) continue;
        if (edge.kind == CountEdgeKind::plain) {
          set_flag(edge.to);
        } else {
          enter(edge.to);
        }
      }
    };
    for (const std::uint32_t from : live_outside) follow_flags(p.edges[from]);
    for (const std::uint32_t from : live_inside) {
      std::optional<bool> leaves;
      for (const CountEdge& edge : p.edges[from]) {
        ++steps;
        if (!admits(edge.to)) continue;
        if (edge.kind == CountEdgeKind::leave) {
          if (!leaves) leaves = may_leave(from);
          if (*leaves) set_flag(edge.to);
        } else {
          carry(from, edge.to, edge.kind == CountEdgeKind::iterate);
        }
      }
    }
    if (may_start) follow_flags(p.starts);
    if (p.keeps_fewest || p.keeps_most) {
      for (const std::uint32_t place : next_inside) keep_one(place);
    }
    // `next` becomes the state; what was the state is cleared where it held anything.
    for (const std::uint32_t place : live_outside) now.flags[p.slot[place]] = 0;
    for (const std::uint32_t place : live_inside) {
      const std::size_t slot = p.slot[place];
      std::fill(bits_of(now, place) + now.low[slot], bits_of(now, place) + now.high[slot], 0);
      now.low[slot] = now.high[slot] = 0;
    }
    std::swap(now, next);
    live_outside.swap(next_outside);
    live_inside.swap(next_inside);
    next_outside.clear();
    next_inside.clear();
    at += length;
  }
  out.steps = steps;
  return out;
}

}  // namespace base
