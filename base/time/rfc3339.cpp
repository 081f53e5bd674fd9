// RFC 3339 timestamps: formatting instants in UTC and reading them back, offsets included.
#include "base/time/rfc3339.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/text/ascii.hpp"
#include "base/time/civil.hpp"

namespace base {

namespace {

// Divisor for splitting a second count into a day number and a second of the day.
constexpr int64_t kSecsPerDay = 86400;

// The fraction counts forward from unix_secs even before 1970: "1969-12-31T23:59:59.250Z" holds -1
// and 250, which together make -750 ms.
struct ParsedInstant {
  int64_t unix_secs = 0;
  int64_t millis = 0;  // 0..999, the first three digits of the fraction
};

// On failure `out` keeps its earlier value, so callers must stop at the first false.
bool digits_at(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  const auto value = read_fixed_digits(text, pos, count);
  if (value) out = *value;
  return value.has_value();
}

std::optional<ParsedInstant> parse_instant(std::string_view text) {
  // 19 is the length of "YYYY-MM-DDTHH:MM:SS"; this check keeps the fixed indexes below in bounds.
  if (text.size() < 19) return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits_at(text, 0, 4, year) || text[4] != '-' || !digits_at(text, 5, 2, month) ||
      text[7] != '-' || !digits_at(text, 8, 2, day)) {
    return std::nullopt;
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  if (!digits_at(text, 11, 2, hour) || text[13] != ':' || !digits_at(text, 14, 2, minute) ||
      text[16] != ':' || !digits_at(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month receives it; short-circuiting makes that order
  // matter.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  // The fraction is still read afterwards, so 23:59:60.5 becomes 23:59:59.5.
  if (second == 60) second = 59;

  std::size_t pos = 19;
  int64_t millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && is_ascii_digit(text[pos])) {
      // Later digits are consumed but not added, so a fraction of any length cannot overflow
      // millis.
      if (pos - start < 3) millis = millis * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales short fractions up: ".5" gives 5, then 50, then 500.
    for (std::size_t n = pos - start; n < 3; ++n) millis *= 10;
  }

  // An offset is required; a local time without one names no instant.
  if (pos >= text.size()) return std::nullopt;
  int64_t offset_secs = 0;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    ++pos;
    int off_hour = 0, off_minute = 0;
    if (!digits_at(text, pos, 2, off_hour) || off_hour > 23) return std::nullopt;
    pos += 2;
    // Minutes may be left out, so "+05" ends here, while "+05:30" goes on to give 19800 seconds.
    if (pos < text.size()) {
      if (text[pos] == ':') ++pos;
      if (!digits_at(text, pos, 2, off_minute) || off_minute > 59) return std::nullopt;
      pos += 2;
    }
    offset_secs = (off_hour * 3600 + off_minute * 60) * (zone == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t local = days * kSecsPerDay + hour * 3600 + minute * 60 + second;
  // Local time is ahead of UTC for a positive offset, hence the subtraction:
  // 1970-01-01T01:00:00+02:00 is 3600 - 7200 = -3600.
  return ParsedInstant{local - offset_secs, millis};
}

}  // namespace

std::string format_rfc3339_secs(int64_t unix_secs) {
  // Flooring keeps the second of the day in 0..86399 before 1970 too: -1 gives day -1 and second
  // 86399, printed as 1969-12-31T23:59:59Z.
  const int64_t days = floor_div(unix_secs, kSecsPerDay);
  const int64_t second_of_day = floor_mod(unix_secs, kSecsPerDay);  // no overflow at the minimum
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     second_of_day / 3600, (second_of_day % 3600) / 60, second_of_day % 60);
}

namespace {

// The seconds text with ".mmm" put before its 'Z'; instants are formatted once per output line,
// so this spares a second formatting pass.
std::string with_millis(std::string text, unsigned fraction) {
  text.pop_back();  // the 'Z'
  // Needs a fraction in 0..999, each digit being taken separately so that 7 becomes "007". The
  // array has no terminator, so its size is passed to append.
  const char tail[] = {'.', static_cast<char>('0' + fraction / 100),
                       static_cast<char>('0' + fraction / 10 % 10),
                       static_cast<char>('0' + fraction % 10), 'Z'};
  text.append(tail, sizeof tail);
  return text;
}

}  // namespace

std::string format_rfc3339_millis(int64_t unix_ms) {
  // Floored for the same reason as the days: -1 ms is second -1 with fraction 999, not second 0
  // with a negative fraction.
  const int64_t secs = floor_div(unix_ms, 1000);
  const auto fraction = static_cast<unsigned>(floor_mod(unix_ms, 1000));
  return with_millis(format_rfc3339_secs(secs), fraction);
}

std::string format_rfc3339_millis_u128(unsigned __int128 unix_ms) {
  constexpr auto kMaxSecs = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  const unsigned __int128 secs = unix_ms / 1000;
  const auto fraction = static_cast<unsigned>(unix_ms % 1000);
  // The clamp comes before the cast, which would otherwise wrap large counts into unrelated or
  // negative seconds.
  return with_millis(format_rfc3339_secs(static_cast<int64_t>(secs > kMaxSecs ? kMaxSecs : secs)),
                     fraction);
}

std::optional<int64_t> parse_rfc3339_unix_millis(std::string_view text) {
  const auto parsed = parse_instant(text);
  if (!parsed) return std::nullopt;
  // Years have four digits, so the product stays far inside 64 bits.
  return parsed->unix_secs * 1000 + parsed->millis;
}

std::optional<int64_t> parse_rfc3339_unix_secs(std::string_view text) {
  const auto parsed = parse_instant(text);
  if (!parsed) return std::nullopt;
  // Dropping millis rounds towards the past, also before 1970: -750 ms gives -1.
  return parsed->unix_secs;
}

}  // namespace base
