// The lost-turn rules: what heals a lost turn, and the wait before the supervisor hears of it.
#include "judge/conversation/lost_turn_pacing.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/text/ascii.hpp"

namespace vantorel {
namespace {

using std::chrono::milliseconds;

// A cue a tool writes before the wait it asks for, and the duration right after it: numbers with
// their units, as words or as letters run together ("1m30s"). Whether the units mean anything is
// read afterwards.
const RE2& wait_cue() {
  static const RE2 pattern(
      R"((?i)\b(?:retry[-_ ]?after|retry[-_ ]?delay|try again in|retry in)["']?\s*[:=]?\s*["']?)"
      R"(((?:\d+(?:\.\d+)?\s*[a-z]*[\s,]*(?:and\s+)?)+))");
  return pattern;
}

// One number and its unit within the duration the cue caught.
const RE2& wait_part() {
  static const RE2 pattern(R"(\s*(?:,\s*)?(?:and\s+)?(\d+(?:\.\d+)?)\s*([a-zA-Z]*)[\s,]*)");
  return pattern;
}

// Milliseconds in one of a unit's words; none for a word that is not a unit of time.
std::optional<double> unit_ms(std::string_view unit) {
  struct Unit {
    std::array<std::string_view, 5> words;
    double ms;
  };
  static constexpr std::array<Unit, 5> kUnits{{
      {{"ms", "msec", "msecs", "millisecond", "milliseconds"}, 1.0},
      {{"s", "sec", "secs", "second", "seconds"}, 1000.0},
      {{"m", "min", "mins", "minute", "minutes"}, 60'000.0},
      {{"h", "hr", "hrs", "hour", "hours"}, 3'600'000.0},
      {{"d", "day", "days", "", ""}, 86'400'000.0},
  }};
  for (const Unit& candidate : kUnits) {
    for (std::string_view word : candidate.words) {
      if (!word.empty() && base::equals_ignoring_ascii_case(unit, word)) return candidate.ms;
    }
  }
  return std::nullopt;
}

}  // namespace

bool instruction_may_heal(ProviderFailureKind kind) {
  switch (kind) {
    case ProviderFailureKind::Auth:
    case ProviderFailureKind::ModelNotFound:
    case ProviderFailureKind::Quota:
    case ProviderFailureKind::Spawn:
    case ProviderFailureKind::Cancelled:
      return false;
    case ProviderFailureKind::RateLimit:
    case ProviderFailureKind::Overloaded:
    case ProviderFailureKind::Timeout:
    case ProviderFailureKind::Protocol:
    case ProviderFailureKind::Other:
      return true;
  }
  return true;
}

bool passes_with_time(ProviderFailureKind kind) {
  return kind == ProviderFailureKind::RateLimit || kind == ProviderFailureKind::Overloaded ||
         kind == ProviderFailureKind::Timeout;
}

std::optional<milliseconds> reported_wait(std::string_view text) {
  std::string caught;
  if (!RE2::PartialMatch(text, wait_cue(), &caught)) return std::nullopt;
  re2::StringPiece rest(caught);
  std::string number;
  std::string unit;
  double total = 0;
  bool read_any = false;
  while (!rest.empty() && RE2::Consume(&rest, wait_part(), &number, &unit)) {
    double value = 0;
    std::from_chars(number.data(), number.data() + number.size(), value);
    const auto ms = unit_ms(unit);
    if (!ms) {
      // A number without a unit of time is seconds, as in the Retry-After header; after a
      // whole part it is where the wait's words end.
      if (!read_any) total = value * 1000.0;
      read_any = true;
      break;
    }
    total += value * *ms;
    read_any = true;
  }
  if (!read_any || !std::isfinite(total)) return std::nullopt;
  // Anything past a year is as good as forever here; the bound keeps the count in range.
  constexpr double kYearMs = 365.0 * 86'400'000.0;
  return milliseconds(static_cast<std::int64_t>(std::ceil(std::min(total, kYearMs))));
}

std::expected<milliseconds, std::string> lost_turn_pause(const LostTurnPacing& pacing,
                                                         std::uint32_t in_a_row,
                                                         ProviderFailureKind kind,
                                                         std::string_view text) {
  milliseconds pause{0};
  if (passes_with_time(kind) && in_a_row > 0 && !pacing.pauses.empty()) {
    pause = pacing.pauses[std::min<std::size_t>(in_a_row, pacing.pauses.size()) - 1];
  }
  if (const auto asked = reported_wait(text)) {
    if (*asked > pacing.longest_wait) {
      return std::unexpected(fmt::format(
          "the tool asks to wait {} before the next try, longer than the {} a lost turn is "
          "waited out",
          wait_words(*asked), wait_words(pacing.longest_wait)));
    }
    pause = std::max(pause, *asked);
  }
  return pause;
}

std::string wait_words(milliseconds wait) {
  if (wait < std::chrono::seconds(1)) return fmt::format("{} ms", wait.count());
  // Rounded up to the second: a wait is never told shorter than it is.
  std::int64_t seconds = (wait.count() + 999) / 1000;
  struct Part {
    std::int64_t size;
    std::string_view word;
  };
  static constexpr std::array<Part, 4> kParts{{{86'400, "d"}, {3'600, "h"}, {60, "min"}, {1, "s"}}};
  std::string out;
  for (const Part& part : kParts) {
    if (seconds < part.size) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{} {}", seconds / part.size, part.word);
    seconds %= part.size;
  }
  return out;
}

}  // namespace vantorel
