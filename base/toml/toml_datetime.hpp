#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct TomlDate {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const TomlDate&) const = default;
};

struct TomlTime {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  // Digits of the fraction as written (0 when there is none); digits past the ninth are dropped.
  int fraction_digits = 0;
  bool operator==(const TomlTime& other) const {
    return hour == other.hour && minute == other.minute && second == other.second &&
           nanosecond == other.nanosecond;
  }
};

// One TOML date-time value. Which parts are present decides the kind: date and time with an
// offset is an offset date-time, date and time a local date-time, one of them alone a local
// date or a local time.
struct TomlDatetime {
  std::optional<TomlDate> date;
  std::optional<TomlTime> time;
  std::optional<int> offset_minutes;  // 0 for "Z"
  bool operator==(const TomlDatetime&) const = default;
};

// Reads a date-time literal as TOML writes it ("1979-05-27T07:32:00Z", "1979-05-27 07:32",
// "07:32:00.5", "1979-05-27"); absent when the text is not exactly one valid date-time.
std::optional<TomlDatetime> parse_toml_datetime(std::string_view text);

// RFC 3339 form: "T" between date and time, seconds always written, the fraction with its
// digits as written (at least `min_fraction_digits` when it has one), "Z" for a zero offset.
std::string format_toml_datetime(const TomlDatetime& value, int min_fraction_digits = 0);

}  // namespace base
