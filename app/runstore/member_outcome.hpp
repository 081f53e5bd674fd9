#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fs/file_lock.hpp"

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

// The file in a member's directory that says the member has ended for the rest of its run (a
// member that runs once, when that run ends; a scheduled member when its clock is gone; a
// member skipped for its dependencies): a `trigger` or `reset-timer` of it is refused saying how
// it ended rather than left as a file nothing will read, and a `cancel` of it says it had ended
// and leaves no stop file.
inline constexpr std::string_view kMemberEndedFile = "ended";

// Holds a member's end still, while the run records it or while `cancel` decides whether the
// member has ended and leaves its stop file: so a cancel never says it stopped a member whose end
// was recorded first, and the run never records an end after a stop it did not see. An exclusive
// lock on the member's directory, waited for a few seconds at most; nothing when it cannot be had
// (no such directory, a file system without locks, a holder that never lets go), and the caller
// goes on unheld rather than not at all.
std::optional<base::FileLock> hold_member_end(const std::filesystem::path& member_dir);

// Writes that file whole, holding the member's end: the outcome's text form, and ", cause {}"
// with a death's cause word. A file that cannot be written is passed over: the verbs then write
// their file as before.
void write_member_ended(const std::filesystem::path& member_dir, const MemberOutcome& outcome,
                        std::optional<std::string_view> cause);

// What that file says ("died (provider-failure), cause timeout"), or nothing when there is none
// (the member has not ended, or ran under a build that kept no such file).
std::optional<std::string> read_member_ended(const std::filesystem::path& member_dir);

}  // namespace tessaloom
