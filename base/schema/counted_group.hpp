#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace base {

// What one read by a CountedGroup did: its verdict, whether it ran to one (false when it met the
// step limit first, `matched` then telling nothing), and the steps it took.
struct CountedGroupRead {
  bool matched = false;
  bool finished = true;
  std::size_t steps = 0;
};

// What a pattern's count may stand on to be read by counting: a group only, or (where RE2 cannot
// run the pattern) a single atom as well, read as a group of itself.
enum class CountedPart { group, group_or_atom };

// A pattern that is a sequence of one-character atoms, each repeated or not, around one group of
// such atoms under a large count: `^(?:\S+\s+){0,299}\S+$` (at most 300 words),
// `^(?:[^\n]*\n){0,99}[^\n]*$` (at most 100 lines), `(?:\w+\W+){50,}`. RE2 compiles the group
// once for each count, so such a program holds thousands of instructions and its automaton
// cannot start within its memory; this reads the pattern as it is written, with the count as a
// set of numbers per place instead of a copy of the group per number. A read follows each place
// of the sequence once per character, and a place inside the group carries the iterations that
// may have led there as bits; a search that cannot match any more (an anchored start no place
// is left of) stops there, as RE2's would. The atoms' characters are told by RE2 itself, each
// atom compiled alone, so both agree on every character. Counts may go past RE2's 1000.
class CountedGroup {
 public:
  // The largest count a read by counting takes.
  static constexpr std::uint64_t kMostCount = 100'000;

  // The pattern read this way, or none where it is not of this form: anything but atoms, their
  // repetitions, one group and anchors at either end; a group without a counted repetition of at
  // least `least_count`. With `group_or_atom`, a pattern without a group has its atom under the
  // largest count in braces read as the group (`^.{0,5000}$` as `^(?:.){0,5000}$`). `pattern` is
  // one the ECMA-262 translator accepted.
  static std::optional<CountedGroup> compile(std::string_view pattern, std::uint64_t least_count,
                                             CountedPart counted = CountedPart::group);

  // Whether the pattern matches within bytes `begin` to `end` of `text`, the rest of the text
  // being what `^` and `$` see; from `begin` only when `anchored`. Stops unfinished past
  // `step_limit` steps: a step is a place followed through a character or a word of the bits of
  // iterations moved, each about a nanosecond's work (moving to a character costs several).
  CountedGroupRead read(std::string_view text, std::size_t begin, std::size_t end, bool anchored,
                        std::size_t step_limit) const;

  // The places of the sequence, each a character of an atom.
  std::size_t places() const;
  bool starts_anchored() const;

  struct Program;

 private:
  explicit CountedGroup(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

}  // namespace base
