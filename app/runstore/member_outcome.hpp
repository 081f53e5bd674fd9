#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace tessaloom {

// The rule that condemned a member, as the member-died payload names it.
enum class LivenessRule : std::uint8_t {
  Unstartable = 0,
  Signalled = 1,
  ProviderFailure = 2,
  Heartbeat = 3,
  Activity = 4,
};
std::string_view liveness_rule_word(LivenessRule rule);


// How one member of a run ended. Outside memory an outcome only exists as its text form
// (format_member_outcome), in the run record and in graph-settled.
namespace outcome {
struct Settled {
  bool operator==(const Settled&) const = default;
};
struct Incomplete {
  bool operator==(const Incomplete&) const = default;
};
struct Died {
  LivenessRule rule = LivenessRule::Unstartable;
  bool operator==(const Died&) const = default;
};
struct Unstartable {
  std::string text;  // may be empty and hold anything, parentheses included
  bool operator==(const Unstartable&) const = default;
};
// Only built through new_skipped_outcome: at least one name, each a valid member name.
struct Skipped {
  std::vector<std::string> deps;
  bool operator==(const Skipped&) const = default;
};
}  // namespace outcome

using MemberOutcome = std::variant<outcome::Settled, outcome::Incomplete, outcome::Died,
                                   outcome::Unstartable, outcome::Skipped>;

inline bool is_settled(const MemberOutcome& o) {
  return std::holds_alternative<outcome::Settled>(o);
}

// "settled", "incomplete", "died (<rule>)", "unstartable (<text>)", "skipped (<a>, <b>)".
std::string format_member_outcome(const MemberOutcome& outcome);

// Reads the text form back (whole text, no trimming), or gives the refusal text.
std::expected<MemberOutcome, std::string> parse_member_outcome(std::string_view text);

// A skipped outcome naming the dependencies that did not settle, order and repeats kept; refuses
// an empty list and any name that is empty or holds anything but ASCII letters, digits, "-", "_".
std::expected<MemberOutcome, std::string> new_skipped_outcome(std::vector<std::string> deps);

// The rule named by exactly one of the five words (case-sensitive, untrimmed), else nothing.
std::optional<LivenessRule> parse_liveness_rule(std::string_view word);

}  // namespace tessaloom
