/*
 * Pins the conversion between Unix counts and RFC 3339 text in both directions, together with the
 * calendar arithmetic and the clocks beneath it. Formatting is checked against fixed instants, out
 * to the ends of the 64-bit range, and parsing against tables of accepted and refused spellings.
 * The two directions are then joined by formatting a count and parsing it back.
 */
#include "base/time/rfc3339.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/time/civil.hpp"
#include "base/time/clock.hpp"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Negative counts must be split by rounding down, not toward zero, so that the fraction stays in
// 0..999. For -1001 that gives second -2 and 999 milliseconds, hence 23:59:58.999.
TEST(Rfc3339, MillisecondForms) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {999, "1970-01-01T00:00:00.999Z"},
      {1000, "1970-01-01T00:00:01.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},  // leap day of a 400-year leap
      {951868799999, "2000-02-29T23:59:59.999Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z"},  // 2100 is no leap year
      {1798761599999, "2026-12-31T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},  // five digits, no error
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {-1001, "1969-12-31T23:59:58.999Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(base::format_rfc3339_millis(ms), text) << ms;
}

TEST(Rfc3339, SecondFormsAroundTheStartOfTheCalendar) {
  EXPECT_EQ(base::format_rfc3339_secs(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(base::format_rfc3339_secs(-62135596800), "0001-01-01T00:00:00Z");
  // The era method numbers years astronomically: the year before 1 is 0, the one before it -1.
  EXPECT_EQ(base::format_rfc3339_secs(-62135596801), "0000-12-31T23:59:59Z");
  // One second before year 0 begins. The year field is four characters wide with the sign
  // included, so -1 prints as `-001`.
  EXPECT_EQ(base::format_rfc3339_secs(-62167219201), "-001-12-31T23:59:59Z");
  // Exactly 365 days (31536000 seconds) before the start of year 0, as year -1 is no leap year.
  EXPECT_EQ(base::format_rfc3339_secs(-62198755200), "-001-01-01T00:00:00Z");
  EXPECT_EQ(base::format_rfc3339_secs(-62198755201), "-002-12-31T23:59:59Z");
}

TEST(Rfc3339, ExtremesNeitherOverflowNorFail) {
  EXPECT_EQ(base::format_rfc3339_secs(kMax), "292277026596-12-04T15:30:07Z");
  EXPECT_EQ(base::format_rfc3339_secs(kMin), "-292277022657-01-27T08:29:52Z");
  EXPECT_EQ(base::format_rfc3339_millis(kMax), "292278994-08-17T07:12:55.807Z");
  // The minimum ends in 808, so rounding down leaves 1000 - 808 = 192 milliseconds.
  EXPECT_EQ(base::format_rfc3339_millis(kMin), "-292275055-05-16T16:47:04.192Z");

  // The unsigned form clamps the seconds but keeps the count's own fraction.
  const auto over = (static_cast<unsigned __int128>(kMax) + 5) * 1000 + 123;
  // The seconds here are kMax + 5, which clamp to kMax and so give the same date and time as the
  // first check above, while the 123 is kept.
  EXPECT_EQ(base::format_rfc3339_millis_u128(over), "292277026596-12-04T15:30:07.123Z");
  const auto top = ~static_cast<unsigned __int128>(0);  // ...211455 ends in 455
  EXPECT_EQ(base::format_rfc3339_millis_u128(top), "292277026596-12-04T15:30:07.455Z");
  EXPECT_EQ(base::format_rfc3339_millis_u128(1000), "1970-01-01T00:00:01.000Z");
}

TEST(Rfc3339, EraConversionRoundTripsEveryDayOverFourCenturies) {
  // 146097 days make one 400-year cycle, so the loop covers two cycles on each side of 1970 and
  // meets each combination of century and leap rule on both sides of day zero. ASSERT stops at the
  // first wrong day instead of reporting hundreds of thousands.
  for (int64_t days = -146097 * 2; days <= 146097 * 2; ++days) {
    const base::CivilDate date = base::civil_from_days(days);
    ASSERT_EQ(base::days_from_civil(date.year, date.month, date.day), days);
    ASSERT_LE(date.day, base::days_in_month(date.year, date.month));
  }
  EXPECT_TRUE(base::is_leap_year(2000));
  EXPECT_FALSE(base::is_leap_year(1900));
  // Year 0 is divisible by 400, -4 by 4, and -100 by 100 but not by 400, so the usual rule has to
  // hold for zero and negative years too.
  EXPECT_TRUE(base::is_leap_year(0));
  EXPECT_TRUE(base::is_leap_year(-4));
  EXPECT_FALSE(base::is_leap_year(-100));
}

TEST(Rfc3339, ParsesTheAcceptedFormsToUtc) {
  // The offset is subtracted to reach UTC: 01:30 at +0130 is 00:00, and 23:00 at -01 is midnight
  // of the next day. Digits past the millisecond are dropped, not rounded.
  const std::pair<const char*, int64_t> accepted[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:00.5z", 500},
      {"1970-01-01 00:00:00.123456789Z", 123},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01T01:30:00+0130", 0},
      {"1969-12-31T23:00:00-01", 0},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"2026-12-31T23:59:60Z", 1798761599000},  // a leap second counts as 59
      {"0000-01-01T00:00:00Z", -62167219200000},
  };
  for (const auto& [text, ms] : accepted) {
    EXPECT_EQ(base::parse_rfc3339_unix_millis(text), ms) << text;
  }
  // This instant is -1 millisecond; whole seconds round down to -1, where truncation would give 0.
  EXPECT_EQ(base::parse_rfc3339_unix_secs("1969-12-31T23:59:59.999Z"), -1);

  // Each entry breaks one rule, several of them just past an accepted limit: second 60 is read but
  // 61 is not, and an offset may leave out its minutes but not give them one digit.
  const char* refused[] = {
      "",
      "1970-01-01T00:00:00",  // no offset
      "1970-01-01X00:00:00Z",
      "1970-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-01-01T24:00:00Z",
      "2026-01-01T00:60:00Z",
      "2026-01-01T00:00:61Z",
      "2026-01-01T00:00:00.Z",
      "2026-01-01T00:00:00+24:00",
      "2026-01-01T00:00:00+01:60",
      "2026-01-01T00:00:00+1",
      "2026-01-01T00:00:00+01:0",
      "2026-01-01T00:00:00Zjunk",
      "+2026-01-01T00:00:00Z",
      "26-01-01T00:00:00Z",
  };
  for (const char* text : refused) {
    EXPECT_EQ(base::parse_rfc3339_unix_millis(text), std::nullopt) << text;
  }
}

TEST(Rfc3339, FormatAndParseAgree) {
  // The elements are spelled as int64_t because a braced list in a range-for must deduce a single
  // type.
  for (int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{951782400123}, int64_t{253402300799999}}) {
    EXPECT_EQ(base::parse_rfc3339_unix_millis(base::format_rfc3339_millis(ms)), ms);
  }
}

TEST(Clock, WallAndMonotonicClocksAdvance) {
  const int64_t wall = base::unix_millis_now();
  // The bound lies in September 2020 when counted in milliseconds; a clock that counted seconds
  // would fall far below it.
  EXPECT_GT(wall, 1'600'000'000'000);
  // Ten characters of date, the T, eight of time, four of fraction and the Z make 24.
  EXPECT_EQ(base::now_rfc3339_millis().size(), 24u);
  const int64_t a = base::monotonic_nanos();
  const int64_t b = base::monotonic_nanos();
  // Two readings in a row may be equal, so the check is not strict.
  EXPECT_LE(a, b);
}

}  // namespace
