// Proleptic Gregorian dates to and from days since 1970, by the era method.
#include "base/time/civil.hpp"

namespace base {

// Both conversions count years from 1 March, which puts the leap day last, so month lengths follow
// one formula in every year. They share the shift 719468, the days from 0000-03-01 to 1970-01-01,
// and stay inverse only while it is the same in both. Floor division keeps the position within an
// era non-negative for earlier dates too.
CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t day_of_era = z - era * 146097;  // 0..146096
  // Leap days are taken out before dividing: day 1460 gives 1459 / 365 = 3, still the fourth year.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t year = year_of_era + era * 400;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months run from March as 0: day 31 gives mp 1 and day 1, which is 1 April.
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (month <= 2) ++year;
  return CivilDate{year, month, day};
}

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  if (month <= 2) --year;
  const int64_t era = floor_div(year, 400);
  const int64_t year_of_era = year - era * 400;  // 0..399
  const int64_t mp = month > 2 ? month - 3 : month + 9;
  const int64_t day_of_year = (153 * mp + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

bool is_leap_year(int64_t year) {
  return floor_mod(year, 4) == 0 && (floor_mod(year, 100) != 0 || floor_mod(year, 400) == 0);
}

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

}  // namespace base
