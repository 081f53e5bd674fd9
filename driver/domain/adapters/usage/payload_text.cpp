// The small text helpers the usage payload readers share: instants in UTC, and payload text
// made safe to show (no control characters, bounded length).
#include "driver/domain/adapters/usage/payload_text.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "base/json/json.hpp"

namespace bridlewick {

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::string> parse_rfc3339_instant(std::string_view t) {
  int year, month, day, hour, minute, second;
  if (t.size() < 19 || !digits(t, 0, 4, year) || t[4] != '-' || t[7] != '-' ||
      !(t[10] == 'T' || t[10] == 't' || t[10] == ' ') || t[13] != ':' || t[16] != ':' ||
      !digits(t, 5, 2, month) || !digits(t, 8, 2, day) || !digits(t, 11, 2, hour) ||
      !digits(t, 14, 2, minute) || !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  if (at >= t.size()) return std::nullopt;
  int offset_minutes = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    int sign = t[at] == '+' ? 1 : -1;
    int oh = 0, om = 0;
    if (!digits(t, at + 1, 2, oh) || oh > 23) return std::nullopt;
    at += 3;
    if (at < t.size()) {
      if (t[at] == ':') ++at;
      if (!digits(t, at, 2, om) || om > 59) return std::nullopt;
      at += 2;
    }
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  if (second == 60) second = 59;
  std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                      second - offset_minutes * 60;
  return base::format_rfc3339_secs(secs);
}

std::expected<std::string, std::string> epoch_seconds_to_instant(const base::Json& value,
                                                                 std::string_view field) {
  auto refuse = [&](std::string_view kind) {
    return std::unexpected(
        fmt::format("carries a `{}` that is {} rather than epoch seconds", field, kind));
  };
  std::int64_t secs = 0;
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return refuse("an out-of-range integer");
    }
    secs = static_cast<std::int64_t>(v);
  } else if (value.is_number_integer()) {
    secs = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    return refuse("a fractional number");
  } else {
    return refuse(json_kind_word(value));
  }
  // Years outside 0000-9999 cannot be written in the four-digit form.
  constexpr std::int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (secs < kMin || secs > kMax) return refuse("outside the four-digit years");
  std::string text = base::format_rfc3339_secs(secs);
  if (parse_rfc3339_instant(text) != text) return refuse("outside the four-digit years");
  return text;
}

std::string sanitize_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    base::Utf8Step step = base::decode_utf8_at(text, pos);
    char32_t c = step.code_point;
    if (step.valid && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      out += ' ';
    } else if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      out += "\uFFFD";
    }
    pos += step.length;
  }
  return out;
}

std::string shorten_message(std::string_view text) {
  std::string clean = sanitize_control_chars(text);
  std::string_view trimmed = base::trim_white_space(clean);
  if (base::utf8_char_count(trimmed) <= 200) return std::string(trimmed);
  return fmt::format("{}\u2026", base::utf8_first_chars(trimmed, 200));
}

std::string_view json_kind_word(const base::Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "an array";
  return "an object";
}

}  // namespace bridlewick
