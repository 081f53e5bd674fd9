// Applies a compiled schema to an instance. Each node checks its keywords against one value and
// records which array items and object members it evaluated, so that `unevaluatedItems` and
// `unevaluatedProperties` can see what the other keywords of the same node (and the subschemas
// applied in place) covered. References keep a stack of (target, value) pairs: meeting one again
// means the schema loops without moving into the value.
//
// The instance is usually a model's answer and the schema the caller's, so neither may make the
// work or the text explode. The verdict is settled first without collecting anything; violations
// are collected only for an invalid instance, and the branches of `anyOf` and `oneOf` only when
// none of them holds. What a reference target makes of a value is remembered, so a recursive
// schema that reaches the same value through several branches checks it once. The whole check
// spends from one budget (see kFloorUnits), every kind of work at what it costs: each application
// of a node, and what a keyword reads of its value beyond a glance (each member an object's walk
// passes, the bytes a length reads of a text, a lookup in the set of an `enum`'s or `const`'s
// values made when the schema was compiled, the canonical form an array or object is looked up
// by, written once, each item `uniqueItems` writes down and keeps, a share for each name looked
// up in an object, the marks of what a subschema evaluated as they are merged, each violation
// gathered with its location and what its message shows). The violations gathered, their
// messages and their locations are cut short, a failing union branch keeps only the first of its
// own, and a message is made only for a violation that is kept.
//
// Patterns pay for what RE2 does as it does it: a search runs on RE2's fast engine at the plain
// price of the bytes it reads and the states RE2 reports having built (and, the first time the
// check uses a program, the states it may build unreported), and stops where RE2 would leave that
// engine; only then is the text read again by the slower one, which follows every place of the
// pattern through every byte and is paid for before it runs, ending the check when that is not
// affordable. A pattern is read in the way that costs RE2 least for its shape: one anchored at the
// start is first held against the text's first bytes; a wide one with matches of bounded length
// is tried from each start a match may have in this text, each try paid for the bytes its match
// may reach there, or searched for once where that costs less. A pattern read by counting pays
// for its steps as it takes them. Where the least price of the work a node will do is known
// before the first of it (each item of an array applied, read by the same patterns), more than
// what is left refuses the answer at once. The shared compiled programs give way to ones of the
// check's own once RE2 reports of them what other checks may have caused.
//
// A reference loop, nesting past the depth limit and the end of the budget are errors, not
// failures: each ends the whole check, and the answer is refused with the error's text. Read as a
// failing branch, an error would turn into a pass wherever a failure is inverted (`not`) or set
// aside (`anyOf`, `if`, `contains`, ...), and a remembered outcome would depend on where it was
// first computed. Since an error leaves nothing behind, every outcome that is remembered was
// computed whole, and holds wherever the same (target, value) pair is met again.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto/keyed_hash.hpp"
#include "base/json/json.hpp"
#include "base/json/json_number_texts.hpp"
#include "base/num/saturating.hpp"
#include "base/schema/canonical_json.hpp"
#include "base/schema/decimal_multiple.hpp"
#include "base/schema/schema_node.hpp"
#include "base/schema/schema_uri.hpp"
#include "base/text/utf8.hpp"

namespace base {

namespace {

// Nesting deeper than this (schema and instance together) is refused rather than risking the
// thread's stack.
constexpr std::size_t kMaxDepth = 512;

// The whole check of one answer spends from one budget, counted in units of work of about the time
// RE2's fast engine takes to read a byte (1.5 to 2 ns), in which every kind of work is priced at
// what it was measured to cost. Every answer may spend a floor of work, a few tenths of a second's
// whatever its size; a large answer buys more with its values and with the bytes of the texts and
// names patterns read (each the first time one does), and the budget is the larger of the two.
// Text no pattern reads buys nothing beyond its value, so an answer under 10 MB buys at most 300
// million units: with the floor, its check ends within a second however the schema multiplies
// the work, and a refusal comes no later.
constexpr std::size_t kFloorUnits = 200'000'000;
constexpr std::size_t kUnitsPerValue = 60;
constexpr std::size_t kUnitsPerReadByte = 30;
// Gathering the violations of an answer found invalid may spend this much beyond the budget (about
// 40 ms), so that an answer whose verdict took nearly all of it is still told where it fails.
// Where gathering runs out even so, the violations gathered until then are what the answer is
// told: its verdict is known, and never turns into a refusal for the cost of its messages.
constexpr std::size_t kGatheringUnits = 20'000'000;

// What applying a node to a value costs, a union's branch, a `not`, a condition, a `contains`
// item and a name's schema alike: its keywords looked at one by one, about 100 ns.
constexpr std::size_t kApplicationUnits = 50;
// Of that, what a node costs that its glance settles (a type, a count of members or items, the
// first bytes an anchored pattern must start with, a text `const`'s length and first byte) where
// only the verdict is wanted: a union's
// branch that fails there takes 9 to 18 ns.
constexpr std::size_t kGlanceApplicationUnits = 8;
// Looking up what a reference's target made of a value, or remembering it: a table that grows
// with the pairs met, by a few hundred nanoseconds each once it is large.
constexpr std::size_t kRememberedUnits = 100;
// What every other step a keyword takes costs: a member a walk passes over, a remembered outcome
// looked up, a violation written down, a word of marks merged, a value written down or compared,
// about 40 ns.
constexpr std::size_t kStepUnits = 20;
// A step of a read by counting a group's iterations: a place followed through a character, up to
// 3.6 ns.
constexpr std::size_t kCountingStepUnits = 2;

// Bytes two texts compare for a unit, a block of each at a time, as a literal's bytes against a
// text's are: about 0.1 ns a byte from memory.
constexpr std::size_t kComparedBytesPerUnit = 16;

// An item `uniqueItems` keeps in its table of slots (see HashSlots), or sorts among the hashes
// of a larger array's items: about 10 and 60 ns.
constexpr std::size_t kSlotUnits = 5;
// A value written down in its canonical form: a number formatted, or a member's name hashed and
// placed, about 100 ns; and each comparison that puts an object's members in order, 3 to 7 ns
// (the most once an object outgrows the processor's caches), of which a large object makes about
// the binary logarithm of its size for each member.
constexpr std::size_t kWrittenValueUnits = 50;
constexpr std::size_t kOrderingComparisonUnits = 4;
// Past this many values in one item, the rest no longer sit in the processor's caches, and each
// is one or two waits for memory more: about 200 ns.
constexpr std::size_t kNearWrittenValues = 65536;
constexpr std::size_t kFarWrittenValueUnits = 100;
constexpr std::size_t kSortedItemUnits = 30;

// Bytes of text (a string, a member's name, a violation's location and message) a keyword reads
// in a step (`minLength`, `enum`, `uniqueItems` writing an item down), character by character.
constexpr std::size_t kTextBytesPerStep = 16;

// Looking up a name in an object walks its members, which are held in order: the lookup itself,
// and each member it passes (its name compared by length, and by its bytes where the lengths
// agree, which are paid as text read), measured at about 13 ns and 1.3 to 4 ns (cold).
constexpr std::size_t kLookupUnits = 6;
constexpr std::size_t kMemberUnits = 4;
// An object of more members than this gets an index of its names once its walks have passed
// kWalkedPerIndexedName members for each it has, so that looking up many names (`required` may
// list thousands) costs time in proportion to their number rather than to their number times the
// object's size. An index takes 20 to 300 times a member's walk in time and more than the member
// itself in memory for each name, so it is built only where walks have already spent both.
constexpr std::size_t kUnindexedMembers = 32;
constexpr std::size_t kWalkedPerIndexedName = 32;
// Each name an index holds and each probe of it: a keyed hash and a few reads at places the hash
// chooses, about 40 to 100 ns while the index is small enough for the processor's caches, and up
// to 700 ns for each insertion and a microsecond for each probe, the misses of its memory, once
// an index holds more than kNearIndexNames.
constexpr std::size_t kNearIndexNames = 65536;
constexpr std::size_t kNearIndexedNameUnits = 40;
constexpr std::size_t kNearProbeUnits = 30;
constexpr std::size_t kFarIndexedNameUnits = 300;
constexpr std::size_t kFarProbeUnits = 300;

// A message, a location and one branch's clause in an `anyOf` or `oneOf` summary, in characters:
// each level of a nested union quotes the level below, so uncut texts would grow with every level,
// and a member's name may be as long as the answer.
constexpr std::size_t kMaxMessageChars = 1000;
constexpr std::size_t kMaxLocationChars = 1000;
constexpr std::size_t kMaxClauseChars = 200;

// A check gives a pattern a program of its own once RE2 reports of the shared one what other
// checks may have caused; it keeps this many at most, each holding its automaton's memory.
constexpr std::size_t kOwnPrograms = 8;

// The prices of RE2's work, in units. A search's own set up (its start state, its locks, the
// program's start); a byte read from one starting place, where the automaton also asks at each
// byte whether a match has ended; each place the slower engine follows for each byte once RE2 has
// left the fast one (as it does when the automaton's states multiply past its memory, or the
// program is too large for one), and that engine's own set up for each so many instructions of
// the program; each place a new state of the automaton holds, as it builds one for a byte (a
// state is about kStateBytes and four bytes a place), and each byte of states it reports having
// built when they filled its cache. A glance is a look at a text's first bytes that settles a
// search before it starts.
constexpr std::size_t kSearchSetUp = 32;
constexpr std::size_t kAnchoredByte = 2;
constexpr std::size_t kBytesPerPlace = 6;
constexpr std::size_t kSetUpInstructionsPerByte = 1024;
constexpr std::size_t kBytesPerStatePlace = 40;
constexpr std::size_t kBytesPerStateByte = 2;
constexpr std::size_t kStateBytes = 64;
constexpr std::size_t kGlance = 12;

// Finding the starts of a text a wide pattern's match may have (see Starts) reads it once, and
// each byte a match may start with it weighs as a start: about eight units for each.
constexpr std::size_t kUnitsPerStart = 8;

// A pattern that may be at more places than this at once, whose matches have a bounded length,
// is tried from each byte a match may start with rather than searched for from every byte: the
// unanchored automaton's states would each hold a place for every recent start (`a.{0,300}c`
// holds up to 300 and builds a new state for nearly every byte), while from one start it is at
// one or two places, and its few states serve every start and every text.
constexpr std::size_t kNarrowWidth = 8;

// A read that cost less than this is done again when met again rather than remembered: a
// remembered read costs a table entry and a lookup for the rest of the evaluation. Texts shorter
// than kRememberedTextBytes are never remembered, and buy their bytes' work each time a pattern
// reads them, up to what all short texts of the answer buy once each.
constexpr std::size_t kRememberedReadCost = 4096;
constexpr std::size_t kRememberedTextBytes = 32;

// Violations one sink gathers: past that, the evaluation writing to it stops. A schema may fan a
// keyword out to thousands of places; an answer needs no more than this to be told what is wrong.
constexpr std::size_t kMaxViolations = 100;

// Which items (by index) or members (by position) of a value one node evaluated: every one below
// `run`, and those whose bit is set. Keywords mark in order from the first, so their marks only
// lengthen the run, and a long array or object costs no more to mark than a short one.
struct Marks {
  std::size_t run = 0;
  std::vector<std::uint64_t> bits;  // bit `index % 64` of word `index / 64`

  void mark(std::size_t index) {
    if (index == run) {
      ++run;
    } else if (index > run) {
      if (bits.size() <= index / 64) bits.resize(index / 64 + 1);
      bits[index / 64] |= std::uint64_t{1} << (index % 64);
    }
  }
  // Every one of `size`.
  void mark_all(std::size_t size) {
    run = std::max(run, size);
    bits.clear();
  }
  bool has(std::size_t index) const {
    return index < run || (index / 64 < bits.size() && (bits[index / 64] >> (index % 64) & 1) != 0);
  }
  void merge(const Marks& other) {
    run = std::max(run, other.run);
    if (bits.size() < other.bits.size()) bits.resize(other.bits.size());
    for (std::size_t i = 0; i < other.bits.size(); ++i) bits[i] |= other.bits[i];
  }
};

// What one node evaluated of its value.
struct Evaluated {
  Marks items;
  Marks members;

  // The words a merge of these marks reads.
  std::size_t words() const { return items.bits.size() + members.bits.size(); }
  void merge(const Evaluated& other) {
    items.merge(other.items);
    members.merge(other.members);
  }
};

// The violations gathered for one purpose: the answer's, one union branch's, one remembered
// reference's. Counts at most kMaxViolations. A union branch's summary quotes only its first
// violation, so its sink keeps that one and counts the others: a thousand failing branches must
// not each hold a hundred violations with long locations.
struct Sink {
  std::vector<SchemaViolation> list;
  std::size_t counted_only = 0;  // violations past `list` that were counted, not kept
  bool first_only = false;

  std::size_t size() const { return list.size() + counted_only; }
  bool full() const { return size() >= kMaxViolations; }
  // Whether a violation found now is counted without being written down.
  bool counts_only() const { return first_only && !list.empty(); }
};

bool is_integral(const Json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) && std::floor(number) == number;
}

// Draft-04 counts only numbers written without a fraction as integers; later drafts count every
// whole number, 1.0 included. An integer too large for 64 bits reaches us as a float, so in
// draft-04 a whole float beyond that range still counts as one.
std::uint8_t type_bits(const Json& value, SchemaDraft draft) {
  switch (value.type()) {
    case Json::value_t::null:
      return kTypeNull;
    case Json::value_t::boolean:
      return kTypeBoolean;
    case Json::value_t::object:
      return kTypeObject;
    case Json::value_t::array:
      return kTypeArray;
    case Json::value_t::string:
      return kTypeString;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return kTypeNumber | kTypeInteger;
    case Json::value_t::number_float:
      if (!is_integral(value)) return kTypeNumber;
      if (draft == SchemaDraft::draft4 && std::fabs(value.get<double>()) < 0x1p63)
        return kTypeNumber;
      return kTypeNumber | kTypeInteger;
    default:
      return 0;
  }
}

std::string_view type_name(const Json& value, SchemaDraft draft) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_float:
      return (type_bits(value, draft) & kTypeInteger) != 0 ? "integer" : "number";
    default:
      return "integer";
  }
}

std::string expected_types(std::uint8_t bits) {
  static constexpr std::pair<std::uint8_t, std::string_view> kNames[] = {
      {kTypeNull, "null"},       {kTypeBoolean, "boolean"}, {kTypeObject, "object"},
      {kTypeArray, "array"},     {kTypeNumber, "number"},   {kTypeString, "string"},
      {kTypeInteger, "integer"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((bits & bit) == 0) continue;
    if (!out.empty()) out.append(" or ");
    out.append(name);
  }
  return out;
}

// -1, 0 or 1 as a is below, equal to or above b; exact for 64-bit integers.
int compare_numbers(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_negative != b_negative) return a_negative ? -1 : 1;
    if (a_negative) {
      const std::int64_t x = a.get<std::int64_t>();
      const std::int64_t y = b.get<std::int64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const std::uint64_t x = a.get<std::uint64_t>();
    const std::uint64_t y = b.get<std::uint64_t>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const long double x = a.is_number_float()      ? a.get<double>()
                        : a.is_number_unsigned() ? static_cast<long double>(a.get<std::uint64_t>())
                                                 : static_cast<long double>(a.get<std::int64_t>());
  const long double y = b.is_number_float()      ? b.get<double>()
                        : b.is_number_unsigned() ? static_cast<long double>(b.get<std::uint64_t>())
                                                 : static_cast<long double>(b.get<std::int64_t>());
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The text itself when it has at most `max_chars` characters, else its start and "..." in that
// many.
std::string cut_short(std::string text, std::size_t max_chars) {
  if (utf8_char_count(text) <= max_chars) return text;
  text.resize(utf8_first_chars(text, max_chars - 3).size());
  text.append("...");
  return text;
}

// What a message shows of a value, in characters.
constexpr std::size_t kShownChars = 80;
// Copying a value into what a message shows of it and writing it out: a value made and written,
// about 200 ns.
constexpr std::size_t kShownValueUnits = 100;

// The start of `value` that its shown form can hold: at most kShownChars + 1 values in document
// order, texts and names cut to kShownChars + 1 characters. Each value writes at least one
// character, so where anything was left out the compact form of the rest runs past kShownChars
// and agrees with the whole value's up to there: showing it costs the same however large the
// value is.
Json shown_start(const Json& value, std::size_t& left) {
  --left;
  if (value.is_string()) {
    return std::string(utf8_first_chars(value.get_ref<const std::string&>(), kShownChars + 1));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (auto item = value.begin(); item != value.end() && left > 0; ++item) {
      out.push_back(shown_start(*item, left));
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Appended to the storage directly: names cut alike may repeat, and the object's own insert
    // would merge them.
    auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    for (auto member = value.begin(); member != value.end() && left > 0; ++member) {
      members.emplace_back(std::string(utf8_first_chars(member.key(), kShownChars + 1)),
                           shown_start(member.value(), left));
    }
    return out;
  }
  return value;
}

// Whether a location may have been cut short: it ends where a cut one ends.
bool is_cut_location(std::string_view location) {
  return location.ends_with("...") && utf8_char_count(location) == kMaxLocationChars;
}

// A member's name as a message quotes it: enough of it for the message to be cut where a whole
// name would be, without writing out a name as long as the answer first.
std::string_view shown_name(std::string_view name) {
  return utf8_first_chars(name, kMaxMessageChars + 1);
}

// The size of an instance: its values, containers and their contents alike, and the bytes of its
// texts and member names.
struct InstanceSize {
  std::size_t values = 0;
  std::size_t text_bytes = 0;
  std::size_t short_text_bytes = 0;  // of texts and names shorter than kRememberedTextBytes
};

InstanceSize instance_size(const Json& instance) {
  InstanceSize size;
  // The containers being walked, each with its next item or member: a walk that held every item
  // waiting would hold as many pointers as an array of zeros has zeros.
  struct Frame {
    const Json* container;
    std::size_t next = 0;
  };
  std::vector<Frame> open;
  auto visit = [&](const Json& value) {
    ++size.values;
    auto text = [&](std::size_t bytes) {
      size.text_bytes += bytes;
      if (bytes < kRememberedTextBytes) size.short_text_bytes += bytes;
    };
    if (value.is_string()) {
      text(value.get_ref<const std::string&>().size());
    } else if (value.is_object()) {
      for (auto member = value.begin(); member != value.end(); ++member) text(member.key().size());
      if (!value.empty()) open.push_back({&value});
    } else if (value.is_array() && !value.empty()) {
      open.push_back({&value});
    }
  };
  visit(instance);
  while (!open.empty()) {
    Frame& frame = open.back();
    if (frame.next == frame.container->size()) {
      open.pop_back();
      continue;
    }
    const Json* container = frame.container;
    const std::size_t index = frame.next++;
    if (container->is_array()) {
      visit((*container)[index]);
    } else {
      // Objects keep their members in order: the next one is one step on from the last.
      const auto& members = container->get_ref<const Json::object_t&>();
      visit(std::next(members.begin(), static_cast<std::ptrdiff_t>(index))->second);
    }
  }
  return size;
}

std::string keyword_at(const SchemaNode& node, std::string_view keyword) {
  std::string out = node.location;
  append_pointer_token(out, keyword);
  return out;
}

// Items of an array kept by their keyed hashes, for `uniqueItems`: slots of half a hash, which
// also places the slot, and the item's index, open addressed, so that a lookup reads one place of
// the table (where a hash table's node is an allocation of its own, and its lookup a chain of
// them). The table doubles once it is half full.
class HashSlots {
 public:
  // The most items a table is given: its slots stay within the processor's caches.
  static constexpr std::size_t kMostItems = 1 << 15;

  std::size_t size() const { return size_; }
  // Whether the next insertion doubles the table, moving every item it holds.
  bool grows() const { return 2 * (size_ + 1) > slots_.size(); }

  // Keeps item `index` of `hash`, unless an earlier one it is equal to is kept: then that one's
  // index. `equal(earlier)` tells whether item `earlier`, whose hash agrees, equals this one (none
  // when that cannot be told, which ends the insertion, keeping nothing).
  template <class Equal>
  std::optional<std::size_t> insert(std::uint64_t hash, std::size_t index, Equal&& equal) {
    if (grows()) grow();
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    std::size_t at = tag & (slots_.size() - 1);
    for (; slots_[at].item != 0; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at].tag != tag) continue;
      const std::optional<bool> same = equal(slots_[at].item - 1);
      if (!same) return std::nullopt;
      if (*same) return slots_[at].item - 1;
    }
    slots_[at] = Slot{tag, static_cast<std::uint32_t>(index + 1)};
    ++size_;
    return std::nullopt;
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t item = 0;  // its index + 1; 0: the slot is free
  };

  // Twice the slots, each item moved to the first free one from where its tag places it.
  void grow() {
    const std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(16, 2 * old.size()), Slot{});
    for (const Slot& slot : old) {
      if (slot.item == 0) continue;
      std::size_t at = slot.tag & (slots_.size() - 1);
      while (slots_[at].item != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// What the lookups of names in a large object of the answer know of it: how many members their
// walks passed, and the table of its names and their positions once it has one.
struct MemberIndex {
  std::size_t walked = 0;
  bool built = false;
  std::unordered_map<std::string_view, std::size_t, KeyedTextHash> positions;
};

// One evaluation of one instance. It may run twice over the instance, first for the verdict and
// then for the violations, and keeps what it remembered between the two.
class Evaluator {
 public:
  // `size` is the instance's, whose values buy their work at once and whose short texts buy
  // theirs as patterns read them (see kFloorUnits); `root_location` is where a refusal points;
  // `number_texts` are the texts kept of the instance's numbers, by their addresses.
  Evaluator(const InstanceSize& size, std::string root_location,
            std::unordered_map<const Json*, std::string_view> number_texts)
      : bought_(saturating_mul(size.values, kUnitsPerValue)),
        short_bytes_unbought_(size.short_text_bytes),
        root_location_(std::move(root_location)),
        number_texts_(std::move(number_texts)) {}

  // The error that ended the evaluation (a reference loop, nesting too deep, the budget spent),
  // if one did: the verdict is then "invalid", and the error is the one thing to report.
  const std::optional<SchemaViolation>& error() const { return error_; }
  bool halted() const { return error_.has_value(); }

  // The units the evaluation spent (both runs over the instance together), and the most it might
  // have.
  std::size_t spent() const { return spent_; }
  std::size_t budget() const { return saturating_add(std::max(kFloorUnits, bought_), reserve_); }

  // What the evaluation spent, of what budget and reserve.
  SchemaCheckWork work() const { return {spent_, budget() - reserve_, reserve_}; }

  // From now on the violations of an answer found invalid are gathered: the budget holds
  // kGatheringUnits more.
  void start_gathering() { reserve_ = kGatheringUnits; }
  // Whether the error that ended the evaluation is the budget spent.
  bool budget_spent() const { return budget_spent_; }

  // Marks, while it lives, an evaluation whose failure the caller weighs (a union's branch, a
  // condition, `not`, `contains`, a name) rather than the check's end: it stops at its first
  // violation, so reads a valid answer would make of its texts may never be made.
  class Weighing {
   public:
    explicit Weighing(std::size_t& depth) : depth_(depth) { ++depth_; }
    ~Weighing() { --depth_; }
    Weighing(const Weighing&) = delete;
    Weighing& operator=(const Weighing&) = delete;

   private:
    std::size_t& depth_;
  };

  bool eval(const SchemaNode& node, const Json& value, Evaluated* evaluated, Sink* sink) {
    // Where only the verdict is wanted, a node its glance settles costs the glance alone.
    if (sink == nullptr && !node.constant) {
      if (!spend_units(kGlanceApplicationUnits)) return false;
      if (fails_at_a_glance(node, value)) return false;
      if (!spend_units(kApplicationUnits - kGlanceApplicationUnits)) return false;
    } else if (!spend_units(kApplicationUnits)) {
      return false;
    }
    if (node.constant) {
      if (!*node.constant)
        if (sink != nullptr)
          report(sink, node, {}, [] { return "no value is allowed here (the schema is false)"; });
      return *node.constant;
    }
    if (depth_ >= kMaxDepth) {
      return halt(node.location,
                  fmt::format("the schema and value nest deeper than {} levels", kMaxDepth));
    }
    ++depth_;
    const bool entered = scope_.empty() || scope_.back() != node.resource;
    if (entered) scope_.push_back(node.resource);
    Evaluated local;
    if (evaluated == nullptr && (node.unevaluated_items || node.unevaluated_properties)) {
      evaluated = &local;
    }
    const bool valid = eval_keywords(node, value, evaluated, sink);
    if (entered) scope_.pop_back();
    --depth_;
    return valid && !halted();
  }

 private:
  // A (node, value) pair whose outcome is remembered.
  struct Application {
    const SchemaNode* node;
    const Json* value;
    bool operator==(const Application&) const = default;
  };
  struct ApplicationHash {
    std::size_t operator()(const Application& a) const {
      return std::hash<const void*>()(a.node) * 31 + std::hash<const void*>()(a.value);
    }
  };
  // A text of the instance read by a pattern, whose outcome is remembered.
  struct PatternRead {
    const EcmaRegex* regex;
    const std::string* text;
    bool operator==(const PatternRead&) const = default;
  };
  struct PatternReadHash {
    std::size_t operator()(const PatternRead& read) const {
      return std::hash<const void*>()(read.regex) * 31 + std::hash<const void*>()(read.text);
    }
  };
  // What applying a node to a value found when violations were collected. Gathered for a union
  // branch's summary (`violations.first_only`), they hold the first violation and count the
  // others: they serve only another such summary.
  struct Findings {
    bool valid = true;
    Sink violations;
  };
  // Two equal items of an array, by index.
  struct Duplicate {
    std::size_t first;
    std::size_t second;
  };
  // One step down to the value being checked: an item's index, or a member's name, which the
  // instance holds for as long as the evaluation runs.
  struct PathStep {
    std::size_t index = 0;
    std::string_view name;
    bool is_member = false;

    static PathStep item(std::size_t index) { return {.index = index}; }
    static PathStep member(std::string_view name) { return {.name = name, .is_member = true}; }
  };

  // The JSON pointer of the value being checked, cut to kMaxLocationChars: a name may be as long
  // as the answer, and each violation keeps its location. What is cut is never written out first.
  std::string here() const {
    // Past this many bytes the pointer has more characters than it keeps.
    constexpr std::size_t kEnoughBytes = 4 * (kMaxLocationChars + 1);
    std::string pointer;
    for (const PathStep& step : path) {
      if (pointer.size() > kEnoughBytes) break;
      if (step.is_member) {
        append_pointer_token(pointer, utf8_first_chars(step.name, kMaxLocationChars + 1));
      } else {
        fmt::format_to(std::back_inserter(pointer), "/{}", step.index);
      }
    }
    return cut_short(std::move(pointer), kMaxLocationChars);
  }

  void enter(PathStep step) { path.push_back(step); }
  void leave() { path.pop_back(); }

  // Ends the evaluation with an error at the value being checked; false, as every check that
  // meets it returns.
  bool halt(std::string keyword_location, std::string message) {
    if (!halted())
      error_ = SchemaViolation{here(), std::move(keyword_location), std::move(message)};
    return false;
  }

  // The units left to spend.
  std::size_t left() const { return budget() - std::min(spent_, budget()); }

  // Whether the budget still holds `units`; when not, the evaluation ends (halted from then on),
  // before the work that would cost them is done.
  bool affords(std::size_t units) {
    if (halted()) return false;
    if (units <= left()) return true;
    budget_spent_ = true;
    error_ = SchemaViolation{
        "", root_location_,
        fmt::format("the schema is too costly to apply to this answer (checking it would take "
                    "more than the {} units of work an answer of its size may spend)",
                    budget())};
    return false;
  }

  // Takes `units` from the budget; false (and halted from then on) when it does not hold them.
  bool spend_units(std::size_t units) {
    if (!affords(units)) return false;
    spent_ += units;
    return true;
  }

  // Takes `steps` small steps (see kStepUnits) from the budget.
  bool spend(std::size_t steps) { return spend_units(saturating_mul(steps, kStepUnits)); }

  // Spends what reading `bytes` of text costs.
  bool read(std::size_t bytes) { return spend(bytes / kTextBytesPerStep); }

  // Whether a failure ends the node's work: nobody collects its violations, the sink has all it
  // holds, or the evaluation has met an error.
  bool stops(const Sink* sink) const { return sink == nullptr || sink->full() || halted(); }

  // Records a violation of `keyword` of `node` (the node itself when empty) at the value being
  // checked, for a step of the budget and what writing down its location and message reads;
  // false. The sink is asked first: a union branch's after its first is only counted and a full
  // sink keeps nothing, so `message` (which may show values, or weigh a union's branches) is
  // called only for a violation that is kept, and what it spends is charged as it goes.
  template <class Message>
  bool report(Sink* sink, const SchemaNode& node, std::string_view keyword, Message&& message) {
    if (sink == nullptr || sink->full() || !spend(1)) return false;
    if (sink->counts_only()) {
      ++sink->counted_only;
      return false;
    }
    std::string text(message());
    if (halted()) return false;
    std::string location = here();
    // Beyond what it reads, a violation kept makes its texts and takes its place in the sink.
    if (spend_units(kApplicationUnits) && read(location.size() + text.size())) {
      sink->list.push_back(SchemaViolation{
          std::move(location), keyword.empty() ? node.location : keyword_at(node, keyword),
          cut_short(std::move(text), kMaxMessageChars)});
    }
    return false;
  }

  // A value as a message shows it: compact JSON, long texts cut short; for what copying its start
  // (see shown_start) and writing it out cost, a value's application for each value copied and
  // the bytes written read again as the text is cut.
  std::string show(const Json& value) {
    std::size_t left = kShownChars + 1;
    std::string out = to_compact_json(shown_start(value, left));
    spend_units(saturating_mul(kShownChars + 1 - left, kShownValueUnits));
    read(out.size());
    return cut_short(std::move(out), kShownChars);
  }

  // A number as a message shows it: as its text wrote it, when the reader kept that.
  std::string show_number(const Json& value, std::string_view text) {
    if (text.empty()) return show(value);
    read(std::min(text.size(), kShownChars + 1));
    return cut_short(std::string(text.substr(0, kShownChars + 1)), kShownChars);
  }

  // A value of the answer as a message shows it: a number as its text wrote it, when the reader
  // kept that.
  std::string show_answer(const Json& value) {
    return value.is_number() ? show_number(value, number_text(value)) : show(value);
  }

  // Copies what a remembered reference found into `sink`, for what reporting each cost; what it
  // only counted is counted again.
  void deliver(Sink& sink, const Sink& found) {
    for (const SchemaViolation& violation : found.list) {
      if (sink.full() || !spend(1)) return;
      if (sink.counts_only()) {
        ++sink.counted_only;
        continue;
      }
      if (!read(violation.instance_location.size() + violation.message.size())) return;
      sink.list.push_back(violation);
    }
    if (found.counted_only > 0 && !sink.full() && spend(1)) {
      sink.counted_only += std::min(found.counted_only, kMaxViolations - sink.size());
    }
  }

  // Why branch `index` of an `anyOf` or `oneOf` failed, appended to `out` as its clause: its first
  // violation (located only when it lies below the value at hand, `at`) and how many more it had.
  void summarise(std::size_t index, const Sink& branch, std::string_view at, std::string& out) {
    if (branch.list.empty()) return;
    if (!out.empty()) out.append("; ");
    const SchemaViolation& first = branch.list.front();
    if (!read(first.instance_location.size() + first.message.size())) return;
    out.append(fmt::format("{}: ", index));
    // Two locations cut alike may differ past the cut: such a one is always shown.
    const bool at_hand = first.instance_location == at && !is_cut_location(at);
    out.append(cut_short(at_hand ? first.message : first.render(), kMaxClauseChars));
    if (branch.size() > 1) {
      out.append(
          fmt::format(" (and {}{} more)", branch.full() ? "at least " : "", branch.size() - 1));
    }
  }

  // The summary of why each of a union's branches fails the value, every one of them failing.
  // Each branch is summed up as it ends, so no more than one branch's first violation is held,
  // and only as far as a message shows: once the summary alone is longer, the branches after are
  // not asked.
  std::string branch_failures(const std::vector<const SchemaNode*>& branches, const Json& value) {
    const std::string at = here();
    std::string out;
    for (std::size_t i = 0; i < branches.size() && !halted(); ++i) {
      if (out.size() > kMaxMessageChars && utf8_char_count(out) > kMaxMessageChars) break;
      Sink found;
      found.first_only = true;
      const Weighing weighing(weighing_);
      eval(*branches[i], value, nullptr, &found);
      if (!halted()) summarise(i, found, at, out);
    }
    return out;
  }

  // A subschema applied to the same value; its annotations count only when it holds.
  bool in_place(const SchemaNode& node, const Json& value, Evaluated* evaluated, Sink* sink) {
    if (evaluated == nullptr) return eval(node, value, nullptr, sink);
    Evaluated own;
    const bool valid = eval(node, value, &own, sink);
    return valid && merge(*evaluated, own);
  }

  // Adds what a subschema evaluated to what its node did, for a step for each word of marks read;
  // false when the budget is spent.
  bool merge(Evaluated& into, const Evaluated& from) {
    if (!spend(from.words())) return false;
    into.merge(from);
    return true;
  }

  // A reference's target applied to the value. Without annotations to gather, its outcome is
  // remembered and reused, unless it depended on the dynamic scope. An outcome that met an error
  // is never remembered (the error ends the check), so what is remembered was computed whole and
  // does not depend on the depth or the references it was first computed under. Its violations
  // are gathered as `sink` keeps them: none for a full sink, which needs the verdict alone, and
  // for a union branch's summary the first, the others only counted, so that no message is made
  // that nobody keeps; an outcome remembered valid has none to gather.
  bool follow(const SchemaNode& from, std::string_view keyword, const SchemaNode& target,
              const Json& value, Evaluated* evaluated, Sink* sink) {
    if (sink != nullptr && sink->full()) sink = nullptr;
    for (const auto& [node, seen] : references_) {
      if (node == &target && seen == &value) {
        return halt(keyword_at(from, keyword),
                    "the schema refers back to itself without moving into the value (an "
                    "endless reference loop)");
      }
    }
    const Application key{&target, &value};
    const bool remembered = evaluated == nullptr && transient_ == 0;
    if (remembered && !spend_units(kRememberedUnits)) return false;
    if (remembered && sink == nullptr) {
      if (const auto found = verdicts_.find(key); found != verdicts_.end()) {
        return found->second;
      }
    } else if (remembered) {
      if (const auto verdict = verdicts_.find(key); verdict != verdicts_.end() && verdict->second) {
        return true;
      }
      if (const auto found = findings_.find(key);
          found != findings_.end() && (sink->first_only || !found->second.violations.first_only)) {
        deliver(*sink, found->second.violations);
        return found->second.valid && !halted();
      }
    }
    const std::size_t bound_before = context_bound_;
    references_.emplace_back(&target, &value);
    bool valid;
    if (remembered && sink != nullptr) {
      Findings findings;
      findings.violations.first_only = sink->first_only;
      findings.valid = in_place(target, value, nullptr, &findings.violations);
      valid = findings.valid;
      deliver(*sink, findings.violations);
      if (context_bound_ == bound_before && spend_units(kRememberedUnits)) {
        findings_.insert_or_assign(key, std::move(findings));
      }
    } else {
      valid = in_place(target, value, evaluated, sink);
      if (remembered && context_bound_ == bound_before && spend_units(kRememberedUnits)) {
        verdicts_.emplace(key, valid);
      }
    }
    references_.pop_back();
    return valid;
  }

  // A subschema applied to an item or member; a false schema there reads as "not allowed",
  // for the reason given ("its schema is false").
  bool child(const SchemaNode& node, const Json& value, PathStep step, Sink* sink,
             std::string_view reason) {
    enter(step);
    bool valid;
    if (node.constant == false) {
      valid = false;
      report(sink, node, {}, [&] {
        return step.is_member
                   ? fmt::format("property `{}` is not allowed ({})", shown_name(step.name), reason)
                   : fmt::format("this item is not allowed ({})", reason);
      });
    } else {
      valid = eval(node, value, nullptr, sink);
    }
    leave();
    return valid;
  }

  // Keywords that fail without looking below the value. When only the verdict is wanted they are
  // checked before any subschema, so a branch without its required member fails before its
  // properties are walked, and one whose pattern must start with bytes its text does not before
  // anything else is looked at.
  bool fails_at_a_glance(const SchemaNode& node, const Json& value) {
    if (node.types != 0 && (type_bits(value, node.draft) & node.types) == 0) return true;
    if (value.is_string() && node.pattern) {
      const std::string& text = value.get_ref<const std::string&>();
      const PatternShape& shape = node.pattern->regex.shape();
      if (shape.starts_anchored && !text.empty() &&
          (!shape.first_bytes[static_cast<unsigned char>(text[0])] ||
           !holds_prefix(text, shape.literal_prefix))) {
        return true;
      }
    }
    // An array or object whose canonical hash was the last one computed (a union of `const`s
    // meets one value branch after branch) is no `const`'s or `enum`'s without a form of it.
    if (&value == last_hashed_) {
      auto lacks = [&](const AllowedValues& allowed) {
        const auto [kept, end] = allowed.forms_with_hash(last_hash_);
        return kept == end;
      };
      if (node.const_value != nullptr && lacks(node.const_set)) return true;
      if (node.enum_values != nullptr && lacks(node.enum_set)) return true;
    }
    // Texts are equal only byte for byte: one of another length or first byte is no `const`'s.
    if (value.is_string() && node.const_value != nullptr && node.const_value->is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      const std::string& wanted = node.const_value->get_ref<const std::string&>();
      if (text.size() != wanted.size() || (!text.empty() && text[0] != wanted[0])) return true;
    }
    if (value.is_object()) {
      const std::size_t size = value.size();
      if (node.min_properties && size < *node.min_properties) return true;
      if (node.max_properties && size > *node.max_properties) return true;
      for (const std::string& name : node.required) {
        if (!has_member(value, name)) return true;
      }
    } else if (value.is_array()) {
      const std::size_t size = value.size();
      if (node.min_items && size < *node.min_items) return true;
      if (node.max_items && size > *node.max_items) return true;
    }
    return false;
  }

  // Whether `text` starts with a pattern's literal `prefix`, for the bytes compared, a block at a
  // time (a text shorter than the prefix is told by its length); false as well when the budget
  // is spent.
  bool holds_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return spend_units(prefix.size() / kComparedBytesPerUnit) && text.starts_with(prefix);
  }

  // Where `object` has a member called `name`: its position, or none. A large object's names go
  // into a hash table once its walks have passed many members for each it has (see
  // kUnindexedMembers), kept for the rest of the evaluation, so that looking up many names
  // (`required` may list thousands, a thousand schemas may each give `properties` of one) costs
  // time in proportion to their number rather than to their number times the object's size; the
  // table's hash is keyed, since the names are the answer's to choose. The first lookups walk the
  // members instead, as every lookup in a small object does: a table holds a node and a hash for
  // each name, so building one for every large object an answer holds, each looked up once, would
  // take far more time and memory than the walks (tens of bytes for each member, a million members
  // in a 10 MB answer). Only objects of the instance get here (the values checked apart from it
  // are names, which are texts), so an object's address names it throughout. A walk pays for each
  // member it passes and the bytes it compares, a probe of the table for itself and the bytes of
  // the name it hashes, and the table each name it holds and the bytes it hashes once (see
  // kNearIndexNames); the table keeps each name's hash, so a name it lacks is never compared with,
  // nor hashed beside, a long name it has. None as well when the budget is spent.
  std::optional<std::size_t> find_member(const Json& object, std::string_view name) {
    if (const MemberIndex* index = indexed(object)) {
      if (!spend_units(object.size() > kNearIndexNames ? kFarProbeUnits : kNearProbeUnits) ||
          !read(name.size())) {
        return std::nullopt;
      }
      const auto found = index->positions.find(name);
      if (found == index->positions.end()) return std::nullopt;
      return found->second;
    }
    if (halted()) return std::nullopt;
    std::size_t passed = 0;
    std::size_t bytes = 0;
    bool found = false;
    for (auto member = object.begin(); member != object.end() && !found; ++member) {
      ++passed;
      const std::string& key = member.key();
      if (key.size() != name.size()) continue;
      bytes += name.size();
      found = std::memcmp(key.data(), name.data(), name.size()) == 0;
    }
    if (object.size() > kUnindexedMembers) member_record(object).walked += passed;
    if (!spend_units(saturating_add(kLookupUnits, saturating_mul(passed, kMemberUnits))) ||
        !read(bytes) || !found) {
      return std::nullopt;
    }
    return passed - 1;
  }

  // Whether `object` has a member called `name` (see find_member).
  bool has_member(const Json& object, const std::string& name) {
    return find_member(object, name).has_value();
  }

  // What the lookups know of `object`, one of more than kUnindexedMembers members.
  MemberIndex& member_record(const Json& object) {
    if (&object != last_indexed_object_) {
      last_index_ = &member_names_[&object];
      last_indexed_object_ = &object;
    }
    return *last_index_;
  }

  // The table of a large object's names and their positions, built once its walks have spent what
  // it costs in time, and many times its memory's worth; null for an object of at most
  // kUnindexedMembers members, for one not walked enough yet, and when the budget is spent.
  const MemberIndex* indexed(const Json& object) {
    if (object.size() <= kUnindexedMembers) return nullptr;
    MemberIndex& index = member_record(object);
    const std::size_t name_units =
        object.size() > kNearIndexNames ? kFarIndexedNameUnits : kNearIndexedNameUnits;
    const std::size_t walked_per_name = std::max(kWalkedPerIndexedName, name_units / kMemberUnits);
    if (!index.built && index.walked >= saturating_mul(object.size(), walked_per_name)) {
      index.built = true;
      if (!spend_units(saturating_mul(object.size(), name_units))) return nullptr;
      index.positions.reserve(object.size());
      std::size_t bytes = 0;
      std::size_t position = 0;
      for (auto member = object.begin(); member != object.end(); ++member) {
        bytes += member.key().size();
        index.positions.emplace(member.key(), position++);
      }
      if (!read(bytes)) return nullptr;
    }
    return index.built ? &index : nullptr;
  }

  bool eval_keywords(const SchemaNode& node, const Json& value, Evaluated* evaluated, Sink* sink) {
    if (value.is_string() && !affords_known_reads(node, value)) return false;
    bool valid = true;
    // Records a failure; true when evaluation should stop.
    auto failed = [&] {
      valid = false;
      return stops(sink);
    };

    if (node.ref && !follow(node, "$ref", *node.ref, value, evaluated, sink) && failed()) {
      return false;
    }
    if (node.dynamic_ref) {
      ++context_bound_;
      const SchemaNode* target = node.dynamic_ref;
      if (!node.dynamic_anchor.empty()) {
        for (const SchemaResource* resource : scope_) {
          const auto anchor = resource->dynamic_anchors.find(node.dynamic_anchor);
          if (anchor != resource->dynamic_anchors.end()) {
            target = anchor->second;
            break;
          }
        }
      }
      if (!follow(node, "$dynamicRef", *target, value, evaluated, sink) && failed()) return false;
    }
    if (node.recursive_ref) {
      ++context_bound_;
      const SchemaNode* target = node.recursive_ref;
      if (target->resource->recursive_anchor) {
        for (const SchemaResource* resource : scope_) {
          if (resource->recursive_anchor && resource->root != nullptr) {
            target = resource->root;
            break;
          }
        }
      }
      if (!follow(node, "$recursiveRef", *target, value, evaluated, sink) && failed()) {
        return false;
      }
    }

    if (node.types != 0 && (type_bits(value, node.draft) & node.types) == 0) {
      if (sink != nullptr)
        report(sink, node, "type", [&] {
          return fmt::format("expected {}, found {}", expected_types(node.types),
                             type_name(value, node.draft));
        });
      if (failed()) return false;
    }
    if (node.enum_values) {
      const std::optional<bool> found = allows(node.enum_set, value);
      if (!found) return false;
      if (!*found) {
        report(sink, node, "enum", [&] {
          return fmt::format("{} is not one of the allowed values {}", show_answer(value),
                             show(*node.enum_values));
        });
        if (failed()) return false;
      }
    }
    if (node.const_value) {
      const std::optional<bool> equal = allows(node.const_set, value);
      if (!equal) return false;
      if (!*equal) {
        report(sink, node, "const", [&] {
          return fmt::format("{} is not the required value {}", show_answer(value),
                             show(*node.const_value));
        });
        if (failed()) return false;
      }
    }

    if (value.is_number() && !eval_number(node, value, sink) && failed()) return false;
    if (value.is_string() && !eval_string(node, value, sink) && failed()) return false;
    if (value.is_array() && !eval_array(node, value, evaluated, sink) && failed()) return false;
    if (value.is_object() && !eval_object(node, value, evaluated, sink) && failed()) return false;

    for (const SchemaNode* sub : node.all_of) {
      if (!in_place(*sub, value, evaluated, sink) && failed()) return false;
    }
    // The branches of a union are tried for their verdict alone; why each failed is asked only
    // when none holds.
    if (!node.any_of.empty()) {
      bool any = false;
      for (std::size_t i = 0; i < node.any_of.size() && !halted(); ++i) {
        const Weighing weighing(weighing_);
        if (in_place(*node.any_of[i], value, evaluated, nullptr)) {
          any = true;
          if (evaluated == nullptr) break;
        }
      }
      // A branch that met an error has not failed: the error ends the check.
      if (halted()) return false;
      if (!any) {
        if (sink != nullptr) {
          report(sink, node, "anyOf", [&] {
            return fmt::format("the value matches none of the {} `anyOf` schemas ({})",
                               node.any_of.size(), branch_failures(node.any_of, value));
          });
        }
        if (failed()) return false;
      }
    }
    if (!node.one_of.empty()) {
      std::vector<std::size_t> matched;
      Evaluated first;
      for (std::size_t i = 0; i < node.one_of.size() && matched.size() < 2 && !halted(); ++i) {
        Evaluated own;
        const Weighing weighing(weighing_);
        if (eval(*node.one_of[i], value, evaluated ? &own : nullptr, nullptr)) {
          if (matched.empty()) first = std::move(own);
          matched.push_back(i);
        }
      }
      if (halted()) return false;
      if (matched.empty()) {
        if (sink != nullptr) {
          report(sink, node, "oneOf", [&] {
            return fmt::format("the value matches none of the {} `oneOf` schemas ({})",
                               node.one_of.size(), branch_failures(node.one_of, value));
          });
        }
        if (failed()) return false;
      } else if (matched.size() > 1) {
        if (sink != nullptr)
          report(sink, node, "oneOf", [&] {
            return fmt::format(
                "the value matches `oneOf` schemas {} and {}, but must match exactly one",
                matched[0], matched[1]);
          });
        if (failed()) return false;
      } else if (evaluated != nullptr && !merge(*evaluated, first)) {
        return false;
      }
    }
    if (node.not_schema) {
      const bool holds = [&] {
        const Weighing weighing(weighing_);
        return eval(*node.not_schema, value, nullptr, nullptr);
      }();
      if (halted()) return false;
      if (holds) {
        if (sink != nullptr)
          report(sink, node, "not", [&] { return "the value must not match the `not` schema"; });
        if (failed()) return false;
      }
    }
    if (node.if_schema) {
      Evaluated own;
      const bool condition = [&] {
        const Weighing weighing(weighing_);
        return eval(*node.if_schema, value, evaluated ? &own : nullptr, nullptr);
      }();
      if (halted()) return false;
      if (condition && evaluated && !merge(*evaluated, own)) return false;
      const SchemaNode* branch = condition ? node.then_schema : node.else_schema;
      if (branch && !in_place(*branch, value, evaluated, sink) && failed()) return false;
    }

    if (node.unevaluated_items && value.is_array()) {
      // Each item the walk passes over costs a step, as each it checks does.
      const std::size_t run = std::min(evaluated->items.run, value.size());
      if (!spend(run)) return false;
      for (std::size_t i = run; i < value.size(); ++i) {
        if (evaluated->items.has(i)) {
          if (!spend(1)) return false;
          continue;
        }
        if (!child(*node.unevaluated_items, value[i], PathStep::item(i), sink,
                   "`unevaluatedItems` is false") &&
            failed()) {
          return false;
        }
      }
      if (valid) evaluated->items.mark_all(value.size());
    }
    if (node.unevaluated_properties && value.is_object()) {
      const std::size_t run = std::min(evaluated->members.run, value.size());
      if (!spend(run)) return false;
      std::size_t index = run;
      for (auto member = std::next(value.begin(), static_cast<std::ptrdiff_t>(run));
           member != value.end(); ++member, ++index) {
        if (evaluated->members.has(index)) {
          if (!spend(1)) return false;
          continue;
        }
        if (!child(*node.unevaluated_properties, member.value(), PathStep::member(member.key()),
                   sink, "`unevaluatedProperties` is false") &&
            failed()) {
          return false;
        }
      }
      if (valid) evaluated->members.mark_all(value.size());
    }
    return valid;
  }

  // Whether `value` is one of `allowed` (an `enum`'s or a `const`'s values), for what looking it
  // up costs: a probe of the set (dearer once it holds more values than the caches do) with the
  // bytes of a text, or of a number's kept text, read and hashed, and for an array or object its
  // canonical hash (computed once for each
  // value of the answer) and each allowed form of that hash compared with its own, written down
  // again. A text of a length no allowed one has, and an array or object of a size no allowed one
  // has, are turned away unread. None when the budget is spent.
  std::optional<bool> allows(const AllowedValues& allowed, const Json& value) {
    const std::size_t probe = allowed.size() > kNearIndexNames ? kFarProbeUnits : kNearProbeUnits;
    if (!value.is_array() && !value.is_object()) {
      // A number whose text was kept is read as that text, however long.
      const std::string_view text = value.is_number() ? number_text(value) : std::string_view();
      const std::size_t bytes =
          value.is_string() ? value.get_ref<const std::string&>().size() : text.size();
      if (value.is_string() && !allowed.holds_text_of(bytes)) {
        if (!spend(1)) return std::nullopt;
        return false;
      }
      if (!spend_units(probe) || !read(bytes)) return std::nullopt;
      return allowed.holds_scalar(value, text);
    }
    if (!allowed.holds_composite_of(value.is_array(), value.size())) {
      if (!spend(1)) return std::nullopt;
      return false;
    }
    const std::optional<std::uint64_t> hash = canonical_hash(value);
    if (!hash || !spend_units(probe)) return std::nullopt;
    auto [kept, end] = allowed.forms_with_hash(*hash);
    if (kept == end) return false;
    std::string form;
    if (!write_down(value, form)) return std::nullopt;
    for (; kept != end; ++kept) {
      if (!read(form.size())) return std::nullopt;
      if (kept->second == form) return true;
    }
    return false;
  }

  // The hash of the canonical form of an array or object of the answer, for what writing it down
  // and hashing it cost the first time it is asked for; remembered by the value's address after
  // that. None when the budget is spent.
  std::optional<std::uint64_t> canonical_hash(const Json& value) {
    if (&value == last_hashed_) return last_hash_;
    if (transient_ == 0) {
      if (!spend_units(kRememberedUnits)) return std::nullopt;
      if (const auto found = canonical_hashes_.find(&value); found != canonical_hashes_.end()) {
        last_hashed_ = &value;
        last_hash_ = found->second;
        return found->second;
      }
    }
    std::string form;
    if (!write_down(value, form) || !read(form.size())) return std::nullopt;
    const std::uint64_t hash = AllowedValues::canonical_hash(form);
    if (transient_ == 0) {
      canonical_hashes_.emplace(&value, hash);
      last_hashed_ = &value;
      last_hash_ = hash;
    }
    return hash;
  }

  bool eval_number(const SchemaNode& node, const Json& value, Sink* sink) {
    bool valid = true;
    // The bounds are decided on the numbers as held, and shown so; a multiple on the numbers as
    // written as well, and shown as written.
    const std::string_view text = number_text(value);
    auto check = [&](const Json* bound, bool holds, std::string_view keyword,
                     std::string_view relation, std::string_view value_text = {},
                     std::string_view bound_text = {}) {
      if (bound == nullptr || holds) return true;
      valid = false;
      if (sink != nullptr)
        report(sink, node, keyword, [&] {
          return fmt::format("{} is {} {}", show_number(value, value_text), relation,
                             show_number(*bound, bound_text));
        });
      return !stops(sink);
    };
    if (!check(node.minimum, !node.minimum || compare_numbers(value, *node.minimum) >= 0,
               node.draft == SchemaDraft::draft4 ? "minimum" : "minimum",
               "less than the minimum")) {
      return false;
    }
    if (!check(node.exclusive_minimum,
               !node.exclusive_minimum || compare_numbers(value, *node.exclusive_minimum) > 0,
               node.draft == SchemaDraft::draft4 ? "minimum" : "exclusiveMinimum",
               "not greater than the exclusive minimum")) {
      return false;
    }
    if (!check(node.maximum, !node.maximum || compare_numbers(value, *node.maximum) <= 0, "maximum",
               "greater than the maximum")) {
      return false;
    }
    if (!check(node.exclusive_maximum,
               !node.exclusive_maximum || compare_numbers(value, *node.exclusive_maximum) < 0,
               node.draft == SchemaDraft::draft4 ? "maximum" : "exclusiveMaximum",
               "not less than the exclusive maximum")) {
      return false;
    }
    if (node.multiple_of_readings) {
      const std::optional<bool> multiple = is_multiple(value, text, *node.multiple_of_readings);
      if (!multiple) return false;
      if (!check(node.multiple_of, *multiple, "multipleOf", "not a multiple of", text,
                 node.multiple_of_text)) {
        return false;
      }
    }
    return valid;
  }

  // The text the reader kept of a number of the instance, or none.
  std::string_view number_text(const Json& number) const {
    if (number_texts_.empty() || transient_ > 0) return {};
    const auto found = number_texts_.find(&number);
    return found != number_texts_.end() ? found->second : std::string_view();
  }

  // Whether `value` (written as `text`, when kept) is a multiple of the divisor read as
  // `divisor`, for what reading the text and dividing the two cores cost; none when the budget is
  // spent.
  std::optional<bool> is_multiple(const Json& value, std::string_view text,
                                  const NumberReadings& divisor) {
    if (!read(text.size())) return std::nullopt;
    const std::optional<NumberReadings> readings = number_readings(value, text);
    if (!readings) return false;
    const std::size_t limbs = readings->limbs();
    if (!spend(1 + limbs * (limbs + divisor.limbs()) / 16)) return std::nullopt;
    return is_decimal_multiple(*readings, divisor);
  }

  bool eval_string(const SchemaNode& node, const Json& value, Sink* sink) {
    if (!node.min_length && !node.max_length && !node.pattern) return true;
    const std::string& text = value.get_ref<const std::string&>();
    bool valid = true;
    if (node.min_length || node.max_length) {
      if (!read(text.size())) return false;
      const std::size_t length = utf8_char_count(text);
      if (node.min_length && length < *node.min_length) {
        valid = false;
        if (sink != nullptr)
          report(sink, node, "minLength", [&] {
            return fmt::format("the text has {} characters, fewer than the minimum {}", length,
                               *node.min_length);
          });
        if (stops(sink)) return false;
      }
      if (node.max_length && length > *node.max_length) {
        valid = false;
        if (sink != nullptr)
          report(sink, node, "maxLength", [&] {
            return fmt::format("the text has {} characters, more than the maximum {}", length,
                               *node.max_length);
          });
        if (stops(sink)) return false;
      }
    }
    if (node.pattern) {
      const std::optional<bool> matched = matches(node.pattern->regex, text);
      if (!matched) return false;
      if (!*matched) {
        valid = false;
        if (sink != nullptr)
          report(sink, node, "pattern", [&] {
            return fmt::format("{} does not match the pattern {}", show(value),
                               show(Json(node.pattern->pattern)));
          });
      }
    }
    return valid;
  }

  // Whether `regex` matches `text` (the instance's own, unless a transient value is checked, whose
  // name in the instance is transient_name_), paid from the budget for what RE2 does to find
  // out; a text read for the first time first adds what it buys to the budget. A read that
  // cost more than remembering it does is remembered, and met again costs a glance. None when the
  // budget is spent.
  std::optional<bool> matches(const EcmaRegex& regex, const std::string& text) {
    buy_pattern_reads(transient_ > 0 ? transient_name_ : &text);
    const bool rememberable = transient_ == 0 && text.size() >= kRememberedTextBytes;
    const PatternRead key{&regex, &text};
    if (rememberable) {
      if (const auto found = pattern_reads_.find(key); found != pattern_reads_.end()) {
        if (!spend_units(kGlance)) return std::nullopt;
        return found->second;
      }
    }
    const std::size_t spent_before = spent_;
    const std::optional<bool> matched = read_with(regex, text);
    if (matched && rememberable && spent_ - spent_before >= kRememberedReadCost) {
      pattern_reads_.emplace(key, *matched);
      remembered_texts_.insert(&text);
    }
    return matched;
  }

  // Adds to the budget what `text` buys as a pattern reads it: a long text the first time, a
  // short one each time, until the short texts have bought what they would once each (noting
  // each one read would cost more than it buys).
  void buy_pattern_reads(const std::string* text) {
    if (text == nullptr) return;
    std::size_t bytes = text->size();
    if (bytes < kRememberedTextBytes) {
      bytes = std::min(bytes, short_bytes_unbought_);
      short_bytes_unbought_ -= bytes;
    } else if (!texts_bought_.insert(text).second) {
      return;
    }
    bought_ = saturating_add(bought_, saturating_mul(bytes, kUnitsPerReadByte));
  }

  // A read of `text` by `regex`, in the way that costs RE2 least for the pattern's shape: a
  // pattern anchored at the start of the text is first held against the text's first bytes; a
  // wide one with matches of bounded length is tried from each byte a match may start with, or
  // searched for once where that costs less; any other is searched for through the text.
  std::optional<bool> read_with(const EcmaRegex& regex, std::string_view text) {
    const PatternShape& shape = regex.shape();
    if (shape.starts_anchored && !text.empty()) {
      if (!spend_units(kGlance)) return std::nullopt;
      if (!shape.first_bytes[static_cast<unsigned char>(text[0])]) return false;
      if (!holds_prefix(text, shape.literal_prefix)) {
        if (halted()) return std::nullopt;
        return false;
      }
    }
    if (regex.counts_its_group()) return read_counting(regex, text);
    if (!shape.starts_anchored && !shape.moves_by_character && shape.longest_match &&
        shape.width > kNarrowWidth) {
      return read_from_starts(regex, text);
    }
    return read_through(regex, text);
  }

  // A read by counting a group's iterations pays for its steps as it takes them, and stops
  // where what is left of the budget runs out.
  std::optional<bool> read_counting(const EcmaRegex& regex, std::string_view text) {
    if (!spend_units(kSearchSetUp)) return std::nullopt;
    const RegexSearch search = regex.count_search(text, left() / kCountingStepUnits);
    if (!spend_units(saturating_mul(search.steps, kCountingStepUnits)) || !search.finished) {
      affords(saturating_add(left(), 1));
      return std::nullopt;
    }
    return search.matched;
  }

  // What a search by `regex` over `bytes` costs once RE2 has left its fast engine, `width` places
  // at a time: the slower engine following each place for each byte from the start, with its set
  // up. The states the automaton built before are paid as RE2 reports them.
  static std::size_t slow_search(const EcmaRegex& regex, std::size_t bytes, std::size_t width) {
    return saturating_add(set_up(regex),
                          saturating_mul(saturating_mul(bytes, width), kBytesPerPlace));
  }

  // What a search costs before it reads a byte.
  static std::size_t set_up(const EcmaRegex& regex) {
    return kSearchSetUp + regex.program_size() / kSetUpInstructionsPerByte;
  }

  // Runs `search` on the program this check reads `regex` with: the one shared across the process
  // until RE2 reports of it what other checks' states may have caused (its cache filling, and
  // its fast engine given up after that), then one of this check's own, so that what a search is
  // charged is its own check's work. A search kept to the fast engine that stopped on the shared
  // program is run again on the check's own; the states a shared program reports are charged no
  // more than the search itself could have built, `bytes` at `width` places.
  template <class Search>
  RegexSearch searched(const EcmaRegex& regex, std::size_t bytes, std::size_t width,
                       Search&& search) {
    if (const auto own = own_programs_.find(&regex); own != own_programs_.end()) {
      if (!pay_first_search(own->second, bytes, width)) return RegexSearch{.finished = false};
      return search(own->second);
    }
    if (!pay_first_search(regex, bytes, width)) return RegexSearch{.finished = false};
    RegexSearch shared = search(regex);
    // Without its cache filling, RE2 leaves its fast engine only where the program is too large
    // for it, whoever shares it.
    if (shared.cache_refills == 0) return shared;
    shared.state_bytes = std::min(
        shared.state_bytes, saturating_mul(saturating_mul(bytes, width), kBytesPerStatePlace));
    // A few at a time: each may hold its automaton's memory.
    if (own_programs_.size() >= kOwnPrograms) {
      for (const auto& [shared_regex, own] : own_programs_) first_searched_.erase(&own);
      own_programs_.clear();
    }
    const EcmaRegex& own = own_programs_.emplace(&regex, regex.own_copy()).first->second;
    if (shared.finished) return shared;
    if (!spend_units(
            saturating_add(kSearchSetUp, saturating_mul(shared.state_bytes, kBytesPerStateByte))) ||
        !pay_first_search(own, bytes, width)) {
      return RegexSearch{.finished = false};
    }
    return search(own);
  }

  // Pays, before the first search this check makes with `program`, for the states its automaton
  // may build without reporting them: RE2 reports the states it built only when they fill the
  // automaton's memory, and building one takes time in proportion to the places it holds (the
  // states of a large program, thousands of places each, take milliseconds). A state for each
  // byte the search reads, `width` places each, as many as the memory holds and the places can
  // make (a state is a set of them).
  bool pay_first_search(const EcmaRegex& program, std::size_t bytes, std::size_t width) {
    if (!first_searched_.insert(&program).second) return true;
    const std::size_t room =
        std::max<std::size_t>(1, program.automaton_memory() / (kStateBytes + 4 * width));
    const std::size_t sets = width < 32 ? std::size_t{1} << width : room;
    return spend_units(saturating_mul(saturating_mul(std::min({bytes + 1, room, sets}), width),
                                      kBytesPerStatePlace));
  }

  // Pays for a search that ran over at most `bytes`, each read at `byte_price`: the slower
  // engine's price (`slow`) when RE2 left its fast engine for it, else the bytes and its set up;
  // and the states the automaton reported having built. False when the budget is spent.
  bool pay_search(const RegexSearch& search, std::size_t bytes, std::size_t byte_price,
                  std::size_t slow) {
    const std::size_t price = search.left_fast_engine && search.finished
                                  ? slow
                                  : saturating_add(kSearchSetUp, saturating_mul(bytes, byte_price));
    return spend_units(
        saturating_add(price, saturating_mul(search.state_bytes, kBytesPerStateByte)));
  }

  // The least price of the reads a node makes of every text it is applied to, with the patterns
  // of its own, of `allOf` and references, to a few levels, each pattern once (a text read
  // again by a pattern is remembered): for a pattern anchored at the start, a glance at the
  // text's first bytes and, where the first byte lets the read go on, the least of the search
  // that follows; for any other, the least of its search. Sums by the text's first byte, so that
  // pricing a text costs the same however many patterns read it; a text some pattern has a
  // remembered read of is priced pattern by pattern, such a read at a glance.
  struct KnownReads {
    bool any = false;
    std::size_t fixed = 0;     // every read of a text, at least
    std::size_t per_byte = 0;  // and for each byte of it
    // The same for reads that go on past the glance of a text starting with the byte.
    std::array<std::size_t, 256> after_glance_fixed{};
    std::array<std::size_t, 256> after_glance_per_byte{};
    std::vector<const EcmaRegex*> patterns;
    std::vector<const SchemaNode*> targets;  // of the references followed to them
  };
  // What read_with's path for a pattern spends before it can give a verdict, past the glance of
  // a pattern anchored at the start: a fixed part and a part for each byte.
  static std::pair<std::size_t, std::size_t> least_search(const EcmaRegex& regex) {
    if (regex.counts_its_group()) return {kSearchSetUp, 0};
    // A wide pattern first looks for the bytes a match needs, or for where one may start.
    if (regex.shape().width > kNarrowWidth) return {1, 1};
    return {kSearchSetUp, 1};
  }
  // The least price of one read of a non-empty `text` by `regex`, as known_reads sums it.
  static std::size_t least_read(const EcmaRegex& regex, const std::string& text) {
    const PatternShape& shape = regex.shape();
    const auto [fixed, per_byte] = least_search(regex);
    const std::size_t search = saturating_add(fixed, saturating_mul(per_byte, text.size()));
    if (!shape.starts_anchored) return search;
    if (!shape.literal_prefix.empty() || !shape.first_bytes[static_cast<unsigned char>(text[0])]) {
      return kGlance;
    }
    return saturating_add(kGlance, search);
  }
  const KnownReads& known_reads(const SchemaNode& node) {
    if (const auto found = known_reads_.find(&node); found != known_reads_.end()) {
      return found->second;
    }
    std::vector<const EcmaRegex*> patterns;
    std::vector<const SchemaNode*> targets;
    collect_known_patterns(node, 0, patterns, targets);
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    KnownReads reads;
    for (const EcmaRegex* regex : patterns) {
      reads.any = true;
      const PatternShape& shape = regex->shape();
      const auto [fixed, per_byte] = least_search(*regex);
      if (!shape.starts_anchored) {
        reads.fixed = saturating_add(reads.fixed, fixed);
        reads.per_byte = saturating_add(reads.per_byte, per_byte);
        continue;
      }
      reads.fixed = saturating_add(reads.fixed, kGlance);
      // A literal prefix the glance also holds against the text is left out: its least is the
      // glance alone.
      if (!shape.literal_prefix.empty()) continue;
      for (std::size_t byte = 0; byte < 256; ++byte) {
        if (!shape.first_bytes[byte]) continue;
        reads.after_glance_fixed[byte] = saturating_add(reads.after_glance_fixed[byte], fixed);
        reads.after_glance_per_byte[byte] =
            saturating_add(reads.after_glance_per_byte[byte], per_byte);
      }
    }
    reads.patterns = std::move(patterns);
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    reads.targets = std::move(targets);
    return known_reads_.emplace(&node, std::move(reads)).first->second;
  }
  void collect_known_patterns(const SchemaNode& node, std::size_t depth,
                              std::vector<const EcmaRegex*>& patterns,
                              std::vector<const SchemaNode*>& targets) const {
    constexpr std::size_t kLevels = 8;
    if (depth > kLevels || node.constant || (node.types != 0 && (node.types & kTypeString) == 0)) {
      return;
    }
    if (node.pattern) patterns.push_back(&node.pattern->regex);
    for (const SchemaNode* part : node.all_of) {
      collect_known_patterns(*part, depth + 1, patterns, targets);
    }
    if (node.ref) {
      targets.push_back(node.ref);
      collect_known_patterns(*node.ref, depth + 1, patterns, targets);
    }
    // A `not` is not followed: its reads stop at its first failing keyword, which is the answer
    // holding, so a valid answer may make none of them.
  }

  // Whether the least price of applying `items` to `array` from `from` on, each item applied and
  // each text read by its known patterns at their least (what a valid array costs), fits in what
  // is left of the budget with what those texts buy; when not, the evaluation ends before the
  // first of them.
  bool affords_known_reads(const SchemaNode& items, const Json& array, std::size_t from) {
    if (weighing_ > 0) return true;
    // Each item is applied `items` at least.
    std::size_t least =
        saturating_mul(array.size() - std::min(from, array.size()), kApplicationUnits);
    std::size_t bought = 0;
    std::size_t short_bytes = short_bytes_unbought_;
    const KnownReads& reads = known_reads(items);
    if (reads.any) {
      for (std::size_t i = from; i < array.size(); ++i) {
        if (array[i].is_string()) add_known_reads(reads, array[i], least, bought, short_bytes);
      }
    }
    return affords_least(least, bought);
  }

  // The same for the reads `node` will make of the text `value`, when it has an `allOf`, where
  // they add up.
  bool affords_known_reads(const SchemaNode& node, const Json& value) {
    if (node.all_of.empty() || transient_ > 0 || weighing_ > 0) return true;
    std::size_t least = 0;
    std::size_t bought = 0;
    std::size_t short_bytes = short_bytes_unbought_;
    add_known_reads(known_reads(node), value, least, bought, short_bytes);
    return affords_least(least, bought);
  }

  // Adds the least price of `reads` of the text `value` to `least`, and what it would buy to
  // `bought` (a short text from the `short_bytes` its kind has left to buy).
  void add_known_reads(const KnownReads& reads, const Json& value, std::size_t& least,
                       std::size_t& bought, std::size_t& short_bytes) const {
    const std::string& text = value.get_ref<const std::string&>();
    // An empty text is settled at less than a glance by some patterns, and a reference's outcome
    // for a text it was applied to before is remembered whole: such a text is counted as free.
    if (!text.empty() && !applied_before(reads, value)) {
      const auto first = static_cast<unsigned char>(text[0]);
      std::size_t price = saturating_add(
          saturating_add(reads.fixed, saturating_mul(reads.per_byte, text.size())),
          saturating_add(reads.after_glance_fixed[first],
                         saturating_mul(reads.after_glance_per_byte[first], text.size())));
      // Read again (a second `items`, or the run that gathers violations), a remembered read
      // costs a glance.
      if (remembered_texts_.contains(&text)) {
        for (const EcmaRegex* regex : reads.patterns) {
          if (!pattern_reads_.contains(PatternRead{regex, &text})) continue;
          price -= std::min(price, least_read(*regex, text) - kGlance);
        }
      }
      least = saturating_add(least, price);
    }
    std::size_t bytes = text.size();
    if (bytes < kRememberedTextBytes) {
      bytes = std::min(bytes, short_bytes);
      short_bytes -= bytes;
    } else if (texts_bought_.contains(&text)) {
      bytes = 0;
    }
    bought = saturating_add(bought, saturating_mul(bytes, kUnitsPerReadByte));
  }

  // Whether one of the references `reads` follows has a remembered outcome for `value`.
  bool applied_before(const KnownReads& reads, const Json& value) const {
    if (verdicts_.empty() && findings_.empty()) return false;
    return std::any_of(reads.targets.begin(), reads.targets.end(), [&](const SchemaNode* target) {
      const Application key{target, &value};
      return verdicts_.contains(key) || findings_.contains(key);
    });
  }

  // Whether `least` fits in what is left of the budget once `bought` more is bought; ends the
  // evaluation when not.
  bool affords_least(std::size_t least, std::size_t bought) {
    const std::size_t budget =
        saturating_add(std::max(kFloorUnits, saturating_add(bought_, bought)), reserve_);
    const std::size_t left = budget - std::min(spent_, budget);
    return affords(least <= left ? 0 : least);
  }

  // Searches `text` on the fast engine alone, at the plain price: the verdict, or none when RE2
  // would leave that engine (or the budget is spent, the evaluation then halted).
  std::optional<bool> fast_search(const EcmaRegex& regex, std::string_view text,
                                  std::size_t width) {
    const std::size_t size = text.size();
    if (!affords(saturating_add(set_up(regex), size))) return std::nullopt;
    const RegexSearch search = searched(regex, size, width, [&](const EcmaRegex& program) {
      return program.search_window(text, 0, size, RegexEngines::fast);
    });
    if (!pay_search(search, size, 1, 0)) return std::nullopt;
    if (!search.finished) return std::nullopt;
    return search.matched;
  }

  // Whether `text` holds a byte a match of the shape may start with and, after it, one a match
  // may end with: without both it holds no match. Reads the text once, paid as a plain read.
  std::optional<bool> may_hold_match(const PatternShape& shape, std::string_view text) {
    if (!spend_units(1 + text.size())) return std::nullopt;
    if (shape.matches_empty) return true;
    std::size_t at = 0;
    while (at < text.size() && !shape.first_bytes[static_cast<unsigned char>(text[at])]) ++at;
    while (at < text.size() && !shape.last_bytes[static_cast<unsigned char>(text[at])]) ++at;
    return at < text.size();
  }

  // Searches for `regex` through `text` on the fast engine, at the plain price; where RE2 leaves
  // that engine, reads the text again with the slower one, paid at its price before it runs. (A
  // wide pattern whose matches have a bounded length is tried from each start instead, each try
  // a window of its own; any other that RE2 leaves its fast engine for is the slower engine's over
  // the whole text, as that engine must start from the start.) A wide pattern first looks for the
  // bytes a match needs.
  std::optional<bool> read_through(const EcmaRegex& regex, std::string_view text) {
    const PatternShape& shape = regex.shape();
    const std::size_t size = text.size();
    const std::size_t width = shape.width;
    if (width > kNarrowWidth) {
      const std::optional<bool> may = may_hold_match(shape, text);
      if (!may || !*may) return may;
    }
    if (const std::optional<bool> fast = fast_search(regex, text, width)) return fast;
    if (halted()) return std::nullopt;
    const std::size_t slow = slow_search(regex, size, width);
    if (!affords(slow)) return std::nullopt;
    const RegexSearch search = searched(regex, size, width, [&](const EcmaRegex& program) {
      return program.search_window(text, 0, size);
    });
    if (!pay_search(search, size, 1, slow)) return std::nullopt;
    return search.matched;
  }

  // The places in a text from which a match of a shape with bounded length may start, each with
  // the bytes it may reach: from a byte a match may start with (never inside a character), up to
  // the first byte no match holds or the longest match's characters, whichever comes first.
  // A start is passed over when within that reach the text lacks a byte a match ends with, one
  // of the bytes every match holds, or the bytes of the shortest match. Each step moves every
  // mark forward only, so walking a text reads it a few times over.
  class Starts {
   public:
    Starts(const PatternShape& shape, std::string_view text) : shape_(shape), text_(text) {}

    // The bytes a match may start with that the walk has weighed as starts so far.
    std::size_t weighed() const { return weighed_; }

    // The next start and the end of its reach; none past the last.
    std::optional<std::pair<std::size_t, std::size_t>> next() {
      const std::size_t size = text_.size();
      for (; start_ <= size; advance()) {
        if (start_ == size) {
          if (!shape_.matches_empty) break;
          advance();
          return std::pair{size, size};
        }
        if (continuation(start_) || !shape_.first_bytes[byte(start_)]) continue;
        ++weighed_;
        if (limit_ <= start_) {
          limit_ = start_;
          characters_ = 0;
        }
        while (limit_ < size && characters_ < *shape_.longest_match) {
          ++limit_;
          while (limit_ < size && continuation(limit_)) ++limit_;
          ++characters_;
        }
        outside_ = next_in(outside_, shape_.inner_bytes, false);
        const std::size_t reach = std::min(limit_, outside_);
        if (!shape_.matches_empty) {
          last_ = next_in(last_, shape_.last_bytes, true);
          needed_ = next_in(needed_, shape_.needed_bytes, true);
          // No later start has them either.
          if (last_ == size || needed_ == size) break;
          if (last_ >= reach || needed_ >= reach || reach - start_ < shape_.shortest_match) {
            continue;
          }
        }
        const std::pair<std::size_t, std::size_t> found{start_, reach};
        advance();
        return found;
      }
      return std::nullopt;
    }

   private:
    // Moves to the next byte, which leaves a character out of those counted when it starts one.
    void advance() {
      if (start_ < limit_ && !continuation(start_)) --characters_;
      ++start_;
    }
    unsigned char byte(std::size_t at) const { return static_cast<unsigned char>(text_[at]); }
    bool continuation(std::size_t at) const { return (byte(at) & 0xc0) == 0x80; }
    // The first byte at or after both `mark` and the current start that is (`in`) or is not in
    // `bytes`.
    std::size_t next_in(std::size_t mark, const std::bitset<256>& bytes, bool in) const {
      std::size_t at = std::max(mark, start_);
      while (at < text_.size() && bytes[byte(at)] != in) ++at;
      return at;
    }

    const PatternShape& shape_;
    std::string_view text_;
    std::size_t start_ = 0;
    std::size_t limit_ = 0;  // `characters_` characters after the start
    std::size_t characters_ = 0;
    std::size_t outside_ = 0;
    std::size_t last_ = 0;
    std::size_t needed_ = 0;
    std::size_t weighed_ = 0;
  };

  // Tries `regex` from each start of `text` (see Starts), each try paid for the bytes it may
  // reach, twice a plain byte's price (the automaton also asks at each byte whether a match has
  // ended): from one start RE2 moves through `anchored_width` places at a time, and its few
  // states serve every start. Finding the starts reads the text once, paid as a plain read;
  // where the tries would cost more than one search of the whole text building a state of every
  // place for each byte, that search is made first, on the fast engine. Refused before the first
  // try where the tries' price is more than is left. Once RE2 has left its fast engine for a try
  // of the pattern, every try is priced as the slower engine's, and where they would cost more
  // than one search of the whole text by that engine, priced at the pattern's width, that search
  // is made instead.
  std::optional<bool> read_from_starts(const EcmaRegex& regex, std::string_view text) {
    const PatternShape& shape = regex.shape();
    const std::size_t size = text.size();
    if (!spend_units(1 + size)) return std::nullopt;
    const std::size_t one_search = saturating_add(
        set_up(regex), saturating_mul(saturating_mul(size, shape.width), kBytesPerStatePlace));
    // The most the tries may cost, a try from every byte reaching as far as the longest match:
    // where that is affordable and less than one search, they are made without being priced
    // first.
    const std::size_t most_tries = saturating_mul(
        size + 1,
        saturating_add(kSearchSetUp,
                       saturating_mul(std::min(size, saturating_mul(*shape.longest_match, 4)),
                                      kAnchoredByte)));
    // Where RE2 has left its fast engine for a try of this pattern before, every try is the
    // slower engine's, and one search of the whole text by that engine may cost less.
    const bool slow_tries = slow_from_starts_.contains(&regex);
    const std::size_t whole_slow = slow_search(regex, size, shape.width);
    if (slow_tries || most_tries > left() || most_tries > one_search) {
      std::size_t tries = 0;
      std::size_t tries_slow = 0;
      Starts starts(shape, text);
      while (const auto start = starts.next()) {
        const std::size_t reach = start->second - start->first;
        tries = saturating_add(tries,
                               saturating_add(kSearchSetUp, saturating_mul(reach, kAnchoredByte)));
        tries_slow = saturating_add(tries_slow, slow_search(regex, reach, shape.anchored_width));
      }
      if (!spend_units(saturating_mul(starts.weighed(), kUnitsPerStart))) return std::nullopt;
      if (tries == 0) return false;
      if (slow_tries && tries_slow > whole_slow) return read_slowly(regex, text, whole_slow);
      // One search may build a state for each byte it reads, each holding a place for each
      // recent start: it is taken only where the tries would cost more even than that, as states
      // it builds unreported are charged to later reads when they fill the automaton's cache.
      if (tries > one_search) {
        if (const std::optional<bool> fast = fast_search(regex, text, shape.width)) return fast;
        if (halted()) return std::nullopt;
      }
      if (!affords(tries)) return std::nullopt;
    }
    Starts starts(shape, text);
    std::size_t weighed = 0;  // of the starts, those paid for
    while (const auto start = starts.next()) {
      if (!spend_units(saturating_mul(starts.weighed() - weighed, kUnitsPerStart))) {
        return std::nullopt;
      }
      weighed = starts.weighed();
      const std::size_t reach = start->second - start->first;
      const std::size_t slow = slow_search(regex, reach, shape.anchored_width);
      if (!affords(slow)) return std::nullopt;
      const RegexSearch search =
          searched(regex, reach, shape.anchored_width,
                   [&](const EcmaRegex& program) { return program.match_at(text, start->first); });
      if (!pay_search(search, reach, kAnchoredByte, slow)) return std::nullopt;
      if (search.matched) return true;
      // The first try RE2 leaves its fast engine for: the rest are weighed anew, against one
      // search of the whole text.
      if (search.left_fast_engine && !slow_tries) {
        slow_from_starts_.insert(&regex);
        return read_from_starts(regex, text);
      }
    }
    if (!spend_units(saturating_mul(starts.weighed() - weighed, kUnitsPerStart))) {
      return std::nullopt;
    }
    return false;
  }

  // One search of the whole of `text` that may leave RE2's fast engine, paid at the slower
  // engine's price, `slow`, before it runs.
  std::optional<bool> read_slowly(const EcmaRegex& regex, std::string_view text, std::size_t slow) {
    if (!affords(slow)) return std::nullopt;
    const RegexSearch search = searched(
        regex, text.size(), regex.shape().width,
        [&](const EcmaRegex& program) { return program.search_window(text, 0, text.size()); });
    if (!pay_search(search, text.size(), 1, slow)) return std::nullopt;
    return search.matched;
  }

  bool eval_array(const SchemaNode& node, const Json& value, Evaluated* evaluated, Sink* sink) {
    bool valid = true;
    auto failed = [&] {
      valid = false;
      return stops(sink);
    };
    const std::size_t size = value.size();
    const std::size_t prefix = std::min(size, node.prefix_items.size());
    for (std::size_t i = 0; i < prefix; ++i) {
      if (!child(*node.prefix_items[i], value[i], PathStep::item(i), sink, "its schema is false") &&
          failed()) {
        return false;
      }
      if (evaluated) evaluated->items.mark(i);
    }
    if (node.rest_items && !affords_known_reads(*node.rest_items, value, prefix)) return false;
    if (node.rest_items) {
      const std::string reason = fmt::format("`{}` is false", node.rest_items_keyword);
      for (std::size_t i = node.prefix_items.size(); i < size; ++i) {
        if (!child(*node.rest_items, value[i], PathStep::item(i), sink, reason) && failed()) {
          return false;
        }
        if (evaluated) evaluated->items.mark(i);
      }
    }
    if (node.min_items && size < *node.min_items) {
      if (sink != nullptr)
        report(sink, node, "minItems", [&] {
          return fmt::format("the array has {} items, fewer than the minimum {}", size,
                             *node.min_items);
        });
      if (failed()) return false;
    }
    if (node.max_items && size > *node.max_items) {
      if (sink != nullptr)
        report(sink, node, "maxItems", [&] {
          return fmt::format("the array has {} items, more than the maximum {}", size,
                             *node.max_items);
        });
      if (failed()) return false;
    }
    if (node.unique_items && size > 1) {
      const std::optional<Duplicate> duplicate = duplicate_items(value);
      if (halted()) return false;
      if (duplicate) {
        if (sink != nullptr)
          report(sink, node, "uniqueItems", [&] {
            return fmt::format("items {} and {} are equal, but items must be unique",
                               duplicate->first, duplicate->second);
          });
        if (failed()) return false;
      }
    }
    if (node.contains) {
      std::size_t matches = 0;
      const bool annotate = evaluated && node.draft == SchemaDraft::draft2020_12;
      for (std::size_t i = 0; i < size; ++i) {
        enter(PathStep::item(i));
        const bool match = [&] {
          const Weighing weighing(weighing_);
          return eval(*node.contains, value[i], nullptr, nullptr);
        }();
        leave();
        if (halted()) return false;
        if (match) {
          ++matches;
          if (annotate) evaluated->items.mark(i);
        }
      }
      const std::size_t least = node.min_contains.value_or(1);
      if (matches < least) {
        if (sink != nullptr)
          report(sink, node, node.min_contains ? "minContains" : "contains", [&] {
            return matches == 0 ? std::string("no item matches the `contains` schema")
                                : fmt::format("{} items match the `contains` schema, fewer than {}",
                                              matches, least);
          });
        if (failed()) return false;
      }
      if (node.max_contains && matches > *node.max_contains) {
        if (sink != nullptr)
          report(sink, node, "maxContains", [&] {
            return fmt::format("{} items match the `contains` schema, more than {}", matches,
                               *node.max_contains);
          });
        if (failed()) return false;
      }
    }
    return valid;
  }

  // The first item equal to an earlier one, with that earlier one, or none. Each item is written
  // down in its canonical form and kept only as a hash of it, so the work grows with the size of
  // the array, not with the square of its length, and the memory with its largest item; an item
  // whose hash an earlier one shares is told from it by writing that one down again. The hashes
  // are keyed (the items are the answer's, and with a fixed-seed hash it could make them all
  // share one, so that each is written down again for every earlier one). The first items go into
  // a table of slots the caches hold, which finds an early duplicate at once; past them, every
  // item's hash is written down in order and sorted, which reads memory in order where a larger
  // table's slots would each be a read of memory of its own. An array's answer is remembered,
  // since it owes nothing to the schema.
  [[gnu::noinline]] std::optional<Duplicate> duplicate_items(const Json& array) {
    if (transient_ == 0) {
      if (const auto found = duplicates_.find(&array); found != duplicates_.end()) {
        spend(1);
        return found->second;
      }
    }
    std::optional<Duplicate> duplicate;
    HashSlots seen;
    std::string form;
    std::string earlier_form;
    const std::size_t in_slots = std::min(array.size(), HashSlots::kMostItems);
    for (std::size_t i = 0; i < in_slots && !duplicate; ++i) {
      const std::optional<std::uint64_t> hash = item_hash(array[i], form);
      if (!hash || !spend_units(seen.grows() ? seen.size() * kMemberUnits : 0) ||
          !spend_units(kSlotUnits)) {
        return std::nullopt;
      }
      const std::optional<std::size_t> earlier =
          seen.insert(*hash, i, [&](std::size_t candidate) -> std::optional<bool> {
            if (!write_down(array[candidate], earlier_form)) return std::nullopt;
            return earlier_form == form;
          });
      if (halted()) return std::nullopt;
      if (earlier) duplicate = Duplicate{*earlier, i};
    }
    if (!duplicate && array.size() > in_slots) {
      duplicate = sorted_duplicate(array);
      if (halted()) return std::nullopt;
    }
    if (transient_ == 0) duplicates_.emplace(&array, duplicate);
    return duplicate;
  }

  // The keyed hash of `item`'s canonical form, written into `form`, for what writing and hashing
  // it cost; none when the budget is spent.
  std::optional<std::uint64_t> item_hash(const Json& item, std::string& form) {
    if (!write_down(item, form) || !read(form.size())) return std::nullopt;
    return keyed_text_hash(form);
  }

  // duplicate_items' answer for an array of more items than its table holds: each item's hash
  // (half of it, with the item's index) written down in order and sorted, for a sort's share for
  // each, then the items of each hash compared, the first duplicate being the one of the least
  // later index, with the least earlier one equal to it.
  std::optional<Duplicate> sorted_duplicate(const Json& array) {
    std::vector<std::uint64_t> keys;
    keys.reserve(array.size());
    std::string form;
    for (std::size_t i = 0; i < array.size(); ++i) {
      const std::optional<std::uint64_t> hash = item_hash(array[i], form);
      if (!hash) return std::nullopt;
      keys.push_back((*hash & 0xffff'ffff'0000'0000) | static_cast<std::uint32_t>(i));
    }
    if (!spend_units(saturating_mul(keys.size(), kSortedItemUnits))) return std::nullopt;
    std::sort(keys.begin(), keys.end());
    std::optional<Duplicate> first;
    std::string earlier_form;
    for (std::size_t run = 0; run < keys.size();) {
      std::size_t end = run + 1;
      while (end < keys.size() && keys[end] >> 32 == keys[run] >> 32) ++end;
      for (std::size_t later = run + 1; later < end; ++later) {
        const std::size_t j = keys[later] & 0xffff'ffff;
        if (first && j >= first->second) break;
        if (!write_down(array[j], form)) return std::nullopt;
        for (std::size_t earlier = run; earlier < later; ++earlier) {
          const std::size_t i = keys[earlier] & 0xffff'ffff;
          if (!write_down(array[i], earlier_form)) return std::nullopt;
          if (earlier_form == form) {
            first = Duplicate{i, j};
            break;
          }
        }
      }
      run = end;
    }
    return first;
  }

  // Writes `item` down in its canonical form in place of what `form` held, for each of its values
  // written (dearer past the first kNearWrittenValues), each comparison that put its objects'
  // members in order and a step for each kTextBytesPerStep bytes written; false when the budget is
  // spent.
  bool write_down(const Json& item, std::string& form) {
    form.clear();
    const CanonicalWork work =
        append_canonical(item, form, transient_ == 0 ? &number_texts_ : nullptr);
    const std::size_t near = std::min(work.values, kNearWrittenValues);
    return spend_units(saturating_add(
        saturating_add(saturating_add(saturating_mul(near, kWrittenValueUnits),
                                      saturating_mul(work.values - near, kFarWrittenValueUnits)),
                       saturating_mul(work.comparisons, kOrderingComparisonUnits)),
        saturating_mul(form.size() / kTextBytesPerStep, kStepUnits)));
  }

  bool eval_object(const SchemaNode& node, const Json& value, Evaluated* evaluated, Sink* sink) {
    bool valid = true;
    auto failed = [&] {
      valid = false;
      return stops(sink);
    };
    const std::size_t size = value.size();
    const bool members_apply = !node.properties.empty() || !node.pattern_properties.empty() ||
                               node.additional_properties != nullptr;
    // Where only the names `properties` gives apply and the object's names are in a table (its
    // walks, this keyword's among them, paid for one), those names are looked up; otherwise the
    // walk meets each member.
    const MemberIndex* names =
        node.pattern_properties.empty() && node.additional_properties == nullptr ? indexed(value)
                                                                                 : nullptr;
    if (halted()) return false;
    if (names != nullptr) {
      const Json::object_t& members = value.get_ref<const Json::object_t&>();
      for (const auto& [name, schema] : node.properties) {
        if (!spend_units(size > kNearIndexNames ? kFarProbeUnits : kNearProbeUnits) ||
            !read(name.size())) {
          return false;
        }
        const auto found = names->positions.find(name);
        if (found == names->positions.end()) continue;
        const auto& [key, member] = *(members.begin() + static_cast<std::ptrdiff_t>(found->second));
        if (!child(*schema, member, PathStep::member(key), sink, "its schema is false") &&
            failed()) {
          return false;
        }
        if (evaluated) evaluated->members.mark(found->second);
      }
    } else if (members_apply) {
      if (size > kUnindexedMembers) member_record(value).walked += size;
      std::size_t index = 0;
      for (auto at = value.begin(); at != value.end(); ++at, ++index) {
        const std::string& key = at.key();
        const Json& member = at.value();
        bool covered = false;
        if (const auto property = node.properties.find(key); property != node.properties.end()) {
          covered = true;
          if (!child(*property->second, member, PathStep::member(key), sink,
                     "its schema is false") &&
              failed()) {
            return false;
          }
        }
        for (const PatternSchema& pattern : node.pattern_properties) {
          const std::optional<bool> matched = matches(pattern.regex, key);
          if (!matched) return false;
          if (!*matched) continue;
          covered = true;
          if (!child(*pattern.schema, member, PathStep::member(key), sink, "its schema is false") &&
              failed()) {
            return false;
          }
        }
        if (!covered && node.additional_properties) {
          covered = true;
          if (!child(*node.additional_properties, member, PathStep::member(key), sink,
                     "`additionalProperties` is false") &&
              failed()) {
            return false;
          }
        }
        if (covered && evaluated) evaluated->members.mark(index);
        // Each member the walk passes over costs a step, as each it checks does.
        if (!covered && !spend(1)) return false;
      }
    }
    // Without a sink, fails_at_a_glance has found every required name already.
    for (std::size_t i = 0; sink != nullptr && i < node.required.size(); ++i) {
      const std::string& name = node.required[i];
      if (!has_member(value, name)) {
        report(sink, node, "required",
               [&] { return fmt::format("the required property `{}` is missing", name); });
        if (failed()) return false;
      }
    }
    if (node.min_properties && size < *node.min_properties) {
      if (sink != nullptr)
        report(sink, node, "minProperties", [&] {
          return fmt::format("the object has {} properties, fewer than the minimum {}", size,
                             *node.min_properties);
        });
      if (failed()) return false;
    }
    if (node.max_properties && size > *node.max_properties) {
      if (sink != nullptr)
        report(sink, node, "maxProperties", [&] {
          return fmt::format("the object has {} properties, more than the maximum {}", size,
                             *node.max_properties);
        });
      if (failed()) return false;
    }
    for (const DependentRequired& dependency : node.dependent_required) {
      const bool present = has_member(value, dependency.property);
      if (halted()) return false;
      if (!present) continue;
      for (const std::string& name : dependency.required) {
        const bool has = has_member(value, name);
        if (halted()) return false;
        if (has) continue;
        if (sink != nullptr)
          report(sink, node, dependency.keyword, [&] {
            return fmt::format("the property `{}` is required when `{}` is present", name,
                               dependency.property);
          });
        if (failed()) return false;
      }
    }
    for (const DependentSchema& dependency : node.dependent_schemas) {
      const bool present = has_member(value, dependency.property);
      if (halted()) return false;
      if (!present) continue;
      if (!in_place(*dependency.schema, value, evaluated, sink) && failed()) return false;
    }
    if (node.property_names) {
      for (const auto& [key, member] : value.items()) {
        // The name lives only for this check, and its address is reused by the next name's.
        if (!read(key.size())) return false;
        const Json name(key);
        transient_name_ = &key;
        ++transient_;
        const bool named = [&] {
          const Weighing weighing(weighing_);
          return eval(*node.property_names, name, nullptr, nullptr);
        }();
        --transient_;
        if (halted()) return false;
        if (!named) {
          if (sink != nullptr)
            report(sink, node, "propertyNames", [&] {
              return fmt::format("the property name `{}` does not match the `propertyNames` schema",
                                 shown_name(key));
            });
          if (failed()) return false;
        }
      }
    }
    return valid;
  }

  std::vector<PathStep> path;  // to the value being checked
  std::size_t depth_ = 0;
  std::vector<const SchemaResource*> scope_;
  std::vector<std::pair<const SchemaNode*, const Json*>> references_;
  std::size_t bought_;  // what the answer's values and the texts patterns read bought
  std::size_t spent_ = 0;
  std::size_t reserve_ = 0;  // see start_gathering
  bool budget_spent_ = false;
  std::size_t short_bytes_unbought_;  // of short texts, what they may still buy
  // The long texts that bought pattern reads.
  std::unordered_set<const std::string*> texts_bought_;
  // The name of the member whose name is being checked as a transient value.
  const std::string* transient_name_ = nullptr;
  // Of the nodes items were checked with, the patterns they read every text with.
  std::unordered_map<const SchemaNode*, KnownReads> known_reads_;
  // Programs of this check's own (see `searched`), by the shared pattern they stand in for.
  std::unordered_map<const EcmaRegex*, EcmaRegex> own_programs_;
  // The patterns RE2 has left its fast engine for on a try from one start.
  std::unordered_set<const EcmaRegex*> slow_from_starts_;
  // The programs this check has searched with, shared or its own.
  std::unordered_set<const EcmaRegex*> first_searched_;
  std::string root_location_;
  std::optional<SchemaViolation> error_;
  // Counts every outcome that depended on the dynamic scope as well as its node and value; an
  // outcome computed while it moved is not remembered.
  std::size_t context_bound_ = 0;
  // Above zero while a value that is not part of the instance is checked: its address says
  // nothing once the check is over.
  std::size_t transient_ = 0;
  // Above zero while a part whose failure the caller weighs is evaluated (see Weighing).
  std::size_t weighing_ = 0;
  std::unordered_map<Application, bool, ApplicationHash> verdicts_;
  std::unordered_map<Application, Findings, ApplicationHash> findings_;
  std::unordered_map<const Json*, std::optional<Duplicate>> duplicates_;
  // The hashes of the canonical forms of the answer's arrays and objects an `enum` or a `const`
  // looked up.
  std::unordered_map<const Json*, std::uint64_t> canonical_hashes_;
  // Of those, the last one computed or looked up.
  const Json* last_hashed_ = nullptr;
  std::uint64_t last_hash_ = 0;
  // Reads that cost more than remembering them does.
  std::unordered_map<PatternRead, bool, PatternReadHash> pattern_reads_;
  std::unordered_set<const std::string*> remembered_texts_;  // those pattern_reads_ holds
  // The texts the reader kept of the instance's numbers, by the numbers' addresses.
  NumberTextsByAddress number_texts_;
  std::unordered_map<const Json*, MemberIndex> member_names_;
  // The object has_member last looked a name up in among those, and what it knows of it: a
  // `required` looks up all its names in one object.
  const Json* last_indexed_object_ = nullptr;
  MemberIndex* last_index_ = nullptr;
};

}  // namespace

bool schema_json_equal(const Json& a, const Json& b) {
  std::string first;
  std::string second;
  append_canonical(a, first);
  append_canonical(b, second);
  return first == second;
}

bool evaluate_compiled_schema(const CompiledSchemaData& data, const Json& instance,
                              const JsonNumberTexts* numbers,
                              std::vector<SchemaViolation>* violations, SchemaCheckWork* work) {
  const InstanceSize size = instance_size(instance);
  Evaluator evaluator(size, data.root->location,
                      numbers != nullptr ? number_texts_by_address(instance, *numbers)
                                         : std::unordered_map<const Json*, std::string_view>());
  bool valid = evaluator.eval(*data.root, instance, nullptr, nullptr);
  // The run that gathers the violations spends what the verdict's run left, and a reserve of its
  // own: the budget bounds the whole check.
  if (!valid && violations != nullptr && !evaluator.halted()) {
    evaluator.start_gathering();
    Sink found;
    [[maybe_unused]] const bool again = evaluator.eval(*data.root, instance, nullptr, &found);
    if (!evaluator.halted() || evaluator.budget_spent()) {
      // Both runs apply the same rules to the same remembered outcomes, so a failing verdict
      // leaves a violation behind where gathering ran to its end; were that ever to break, the
      // answer is still invalid. Where the budget ran out, the violations gathered by then are
      // what the answer is told.
      assert(evaluator.halted() || (!again && !found.list.empty()));
      if (found.list.empty()) {
        found.list.push_back(SchemaViolation{
            "", data.root->location,
            evaluator.halted()
                ? fmt::format("the value does not meet the schema (telling where would take more "
                              "than the {} units of work an answer of its size may spend)",
                              evaluator.budget())
                : std::string("the value does not meet the schema")});
      }
      *violations = std::move(found.list);
      if (work != nullptr) *work = evaluator.work();
      return false;
    }
  }
  if (evaluator.halted()) {
    if (violations != nullptr) violations->assign(1, *evaluator.error());
    valid = false;
  }
  if (work != nullptr) *work = evaluator.work();
  return valid;
}

}  // namespace base
