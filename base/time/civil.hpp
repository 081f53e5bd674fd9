#pragma once

#include <cstdint>

namespace base {

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// Days since 1970-01-01 to a date, by the era method (400-year eras of 146097 days).
CivilDate civil_from_days(int64_t days);

// A date to days since 1970-01-01 (the inverse of civil_from_days).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

bool is_leap_year(int64_t year);
unsigned days_in_month(int64_t year, unsigned month);

// Floor division and the matching non-negative remainder (divisor > 0).
constexpr int64_t floor_div(int64_t value, int64_t divisor) {
  const int64_t q = value / divisor;
  return (value % divisor < 0) ? q - 1 : q;
}
constexpr int64_t floor_mod(int64_t value, int64_t divisor) {
  const int64_t r = value % divisor;
  return r < 0 ? r + divisor : r;
}

}  // namespace base
