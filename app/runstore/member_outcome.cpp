// A member's outcome as the run record keeps it, its text form in record.json and the words of
// the liveness rules.
#include "app/runstore/member_outcome.hpp"

#include <fcntl.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/utf8.hpp"
#include "base/variant/overloaded.hpp"

namespace tessaloom {
namespace {

// Indexed by the numeric value of LivenessRule, so each word must stand at its rule's value. These
// words go into recorded outcomes, and changing one makes older records unreadable to
// parse_liveness_rule.
constexpr std::array<std::string_view, 5> kRuleWords{"unstartable", "signalled", "provider-failure",
                                                     "heartbeat", "activity"};

}  // namespace

// The value is used as an index without a range check, so the rule must be one that has a word in
// the table.
std::string_view liveness_rule_word(LivenessRule rule) {
  return kRuleWords[static_cast<std::size_t>(rule)];
}
namespace {

constexpr std::string_view kSkippedRefusal =
    "a skipped outcome needs one or more valid dependency names";

// Comma, space and parentheses are left out, which is what lets a skipped outcome list its names
// with ", " inside parentheses and be split again without doubt.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string not_an_outcome(std::string_view text) {
  return fmt::format("{} is not an outcome this build records", base::quote_debug_text(text));
}

std::string join(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

}  // namespace

// The inverse of parse_member_outcome: Skipped with a and b becomes "skipped (a, b)". There is no
// catch-all case, so a new alternative does not compile until it gets a text here, and it then
// needs a branch in the parser too.
std::string format_member_outcome(const MemberOutcome& outcome) {
  return std::visit(
      base::Overloaded{
          [](const outcome::Settled&) { return std::string("settled"); },
          [](const outcome::Incomplete&) { return std::string("incomplete"); },
          [](const outcome::Died& died) {
            return fmt::format("died ({})", liveness_rule_word(died.rule));
          },
          [](const outcome::Unstartable& u) { return fmt::format("unstartable ({})", u.text); },
          [](const outcome::Skipped& s) { return fmt::format("skipped ({})", join(s.deps, ", ")); },
      },
      outcome);
}

// The checks run before the names are moved into the outcome. Order and repeated names are kept as
// given.
std::expected<MemberOutcome, std::string> new_skipped_outcome(std::vector<std::string> deps) {
  if (deps.empty()) return std::unexpected(std::string(kSkippedRefusal));
  for (const auto& name : deps) {
    if (name.empty()) return std::unexpected(std::string(kSkippedRefusal));
    for (char c : name) {
      if (!is_name_char(c)) return std::unexpected(std::string(kSkippedRefusal));
    }
  }
  return MemberOutcome{outcome::Skipped{std::move(deps)}};
}

// Compares against the words liveness_rule_word gives, so spelling lives in one table. A new rule
// must also join this list, or its word could be written but not read back.
std::optional<LivenessRule> parse_liveness_rule(std::string_view word) {
  static constexpr LivenessRule kRules[] = {LivenessRule::Unstartable, LivenessRule::Signalled,
                                            LivenessRule::ProviderFailure, LivenessRule::Heartbeat,
                                            LivenessRule::Activity};
  for (LivenessRule rule : kRules) {
    if (liveness_rule_word(rule) == word) return rule;
  }
  return std::nullopt;
}

std::expected<MemberOutcome, std::string> parse_member_outcome(std::string_view text) {
  if (text == "incomplete") return MemberOutcome{outcome::Incomplete{}};
  if (text == "settled") return MemberOutcome{outcome::Settled{}};
  // "died (" alone takes six characters, so nothing shorter can match a form below.
  if (text.size() < 6) return std::unexpected(not_an_outcome(text));

  constexpr std::string_view kDied = "died (";
  if (text.starts_with(kDied)) {
    if (text.size() == kDied.size() || !text.ends_with(')')) {
      return std::unexpected(not_an_outcome(text));
    }
    // Cuts off the prefix and the closing parenthesis: "died (heartbeat)" has 16 characters, so 16
    // - 6 - 1 = 9 are taken from position 6. "died ()" leaves an empty word and is refused as an
    // unknown rule.
    const std::string_view word = text.substr(kDied.size(), text.size() - kDied.size() - 1);
    if (auto rule = parse_liveness_rule(word)) return MemberOutcome{outcome::Died{*rule}};
    return std::unexpected(
        fmt::format("{} is not a liveness rule this build knows", base::quote_debug_text(word)));
  }
  if (text.size() <= 9) return std::unexpected(not_an_outcome(text));

  constexpr std::string_view kUnstartable = "unstartable (";
  // The prefix has 13 characters, so 14 is the shortest whole form and an empty reason is
  // accepted. Only the last parenthesis is removed, so a reason with parentheses of its own comes
  // back intact.
  if (text.size() >= 14 && text.starts_with(kUnstartable) && text.ends_with(')')) {
    return MemberOutcome{outcome::Unstartable{
        std::string(text.substr(kUnstartable.size(), text.size() - kUnstartable.size() - 1))}};
  }

  constexpr std::string_view kSkipped = "skipped (";
  if (text.starts_with(kSkipped) && text.ends_with(')')) {
    std::string_view inner = text.substr(kSkipped.size(), text.size() - kSkipped.size() - 1);
    std::vector<std::string> pieces;
    // "a, b" gives a and b. The rest after the last separator is always added, even when empty, so
    // "skipped ()" and a trailing ", " produce an empty name, which new_skipped_outcome refuses.
    while (true) {
      const std::size_t at = inner.find(", ");
      if (at == std::string_view::npos) {
        pieces.emplace_back(inner);
        break;
      }
      pieces.emplace_back(inner.substr(0, at));
      inner.remove_prefix(at + 2);
    }
    return new_skipped_outcome(std::move(pieces));
  }
  return std::unexpected(not_an_outcome(text));
}

namespace {

// More than any outcome and cause take; a longer file is not one the run wrote.
constexpr std::size_t kEndedFileBytes = 4096;

}  // namespace

// Locks the directory itself, not a file in it: a file replaced by a rename would leave two
// holders locking different files. Gives nothing both when the directory cannot be opened and when
// the wait runs out.
std::optional<base::FileLock> hold_member_end(const std::filesystem::path& member_dir) {
  // Longer than any holder keeps it (one small file's write, or one look and one stop file),
  // short enough that a stuck holder delays a verb by little.
  constexpr std::chrono::seconds kHoldWait{5};
  // open would stop at an embedded NUL and could lock a different directory.
  if (!base::check_path_has_no_nul(member_dir)) return std::nullopt;
  base::UniqueFd dir(::open(member_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  auto held = base::FileLock::lock_within(std::move(dir), kHoldWait);
  if (!held) return std::nullopt;
  return std::move(*held);
}

void write_member_ended(const std::filesystem::path& member_dir, const MemberOutcome& outcome,
                        std::optional<std::string_view> cause) {
  std::string text = format_member_outcome(outcome);
  if (cause) text += fmt::format(", cause {}", *cause);
  // Taken after the text is built, to keep the hold short, and kept in a local so it lasts through
  // the write. The result is not tested: without the lock the end is still written.
  const auto held = hold_member_end(member_dir);
  (void)base::write_file_atomic(member_dir / kMemberEndedFile, text,
                                base::AtomicWriteOptions{.mode = 0666});
}

// Takes no lock, since the file is replaced whole. The text is returned as written, including any
// cause after the outcome; an empty file counts as none.
std::optional<std::string> read_member_ended(const std::filesystem::path& member_dir) {
  auto text = base::read_file_limited(member_dir / kMemberEndedFile, kEndedFileBytes);
  if (!text || text->empty() || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace tessaloom
