// TOML's four date-time kinds: reading them from text and writing them back.
#include "base/toml/toml_datetime.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/time/civil.hpp"

namespace base {
namespace {

// Date "YYYY-MM-DD" at the start of the text; returns the characters used or 0.
std::size_t read_date(std::string_view text, TomlDate& out) {
  auto year = read_fixed_digits(text, 0, 4);
  // The length is checked before the dashes are indexed. A bare time such as "07:32:00" already
  // fails on the four year digits, and the 0 tells the caller to try it as a time.
  if (!year || text.size() < 10 || text[4] != '-' || text[7] != '-') return 0;
  auto month = read_fixed_digits(text, 5, 2);
  auto day = read_fixed_digits(text, 8, 2);
  if (!month || !day || *month < 1 || *month > 12) return 0;
  if (*day < 1 ||
      static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) {
    return 0;
  }
  out = TomlDate{*year, *month, *day};
  return 10;
}

// Time "HH:MM[:SS[.fraction]]" at `pos`; returns the end position or 0.
std::size_t read_time(std::string_view text, std::size_t pos, TomlTime& out) {
  auto hour = read_fixed_digits(text, pos, 2);
  // Five characters, "HH:MM", must remain before the colon can be indexed.
  if (!hour || pos + 5 > text.size() || text[pos + 2] != ':') return 0;
  auto minute = read_fixed_digits(text, pos + 3, 2);
  if (!minute || *hour > 23 || *minute > 59) return 0;
  // Seconds and fraction start at zero in case the text ends here. A later failure leaves `out`
  // partly filled, so it counts only when the result is not 0.
  out = TomlTime{*hour, *minute, 0, 0, 0};
  pos += 5;
  if (pos < text.size() && text[pos] == ':') {
    auto second = read_fixed_digits(text, pos + 1, 2);
    // 60 stands for a leap second.
    if (!second || *second > 60) return 0;
    out.second = *second;
    pos += 3;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      std::size_t start = pos;
      std::uint32_t nanos = 0;
      int digits = 0;
      while (pos < text.size() && is_ascii_digit(text[pos])) {
        // Nine digits reach at most 999999999, which fits 32 bits; further digits are skipped, not
        // rounded.
        if (digits < 9) {
          nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
          ++digits;
        }
        ++pos;
      }
      if (pos == start) return 0;
      out.fraction_digits = digits;
      // Scales to nanoseconds: ".5" gives 5 and one digit, then eight multiplications make
      // 500000000.
      for (int i = digits; i < 9; ++i) nanos *= 10;
      out.nanosecond = nanos;
    }
  }
  return pos;
}

}  // namespace

std::optional<TomlDatetime> parse_toml_datetime(std::string_view text) {
  TomlDatetime result;
  TomlDate date;
  std::size_t pos = read_date(text, date);
  // Without a date only a local time is possible, and it must fill the whole text, so an offset
  // after it is refused.
  if (pos == 0) {
    TomlTime time;
    std::size_t end = read_time(text, 0, time);
    if (end == 0 || end != text.size()) return std::nullopt;
    result.time = time;
    return result;
  }
  result.date = date;
  if (pos == text.size()) return result;
  char sep = text[pos];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  TomlTime time;
  std::size_t end = read_time(text, pos + 1, time);
  if (end == 0) return std::nullopt;
  result.time = time;
  if (end == text.size()) return result;
  char zone = text[end];
  // A 'Z' with text after it falls through to the next check, which refuses it as neither '+' nor
  // '-'.
  if ((zone == 'Z' || zone == 'z') && end + 1 == text.size()) {
    result.offset_minutes = 0;
    return result;
  }
  // The exact length is tested before the colon is indexed, so "+HH:MM" is the one numeric form
  // accepted.
  if ((zone != '+' && zone != '-') || end + 6 != text.size() || text[end + 3] != ':') {
    return std::nullopt;
  }
  auto hours = read_fixed_digits(text, end + 1, 2);
  auto minutes = read_fixed_digits(text, end + 4, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  int offset = *hours * 60 + *minutes;
  // "-08:30" gives 510, then -510. "-00:00" gives 0 and is therefore written back as "Z".
  result.offset_minutes = zone == '-' ? -offset : offset;
  return result;
}

std::string format_toml_datetime(const TomlDatetime& value, int min_fraction_digits) {
  std::string out;
  if (value.date) {
    out += fmt::format("{:04}-{:02}-{:02}", value.date->year, value.date->month, value.date->day);
  }
  if (value.time) {
    if (value.date) out += 'T';
    const TomlTime& t = *value.time;
    out += fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    if (t.fraction_digits > 0) {
      // The minimum only widens a fraction, up to nine digits: ".5" with a minimum of 3 is written
      // ".500".
      int digits = std::max(t.fraction_digits, std::min(min_fraction_digits, 9));
      // Padding to nine digits makes each prefix a correct fraction: 5000000 ns becomes
      // "005000000", so three digits read "005".
      std::string nanos = fmt::format("{:09}", t.nanosecond);
      out += '.';
      out += nanos.substr(0, static_cast<std::size_t>(digits));
    }
  }
  if (value.offset_minutes) {
    int offset = *value.offset_minutes;
    if (offset == 0) {
      out += 'Z';
    } else {
      char sign = offset < 0 ? '-' : '+';
      // The sign is taken off before dividing, or -90 would yield a negative hour and a negative
      // minute instead of "-01:30".
      if (offset < 0) offset = -offset;
      out += fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
    }
  }
  return out;
}

}  // namespace base
