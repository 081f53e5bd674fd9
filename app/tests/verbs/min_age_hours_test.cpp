/*
 * Pins how text giving a number of hours becomes a Duration of seconds plus nanoseconds, and which
 * of three messages refuses text that cannot. Two tables drive parse_min_age_hours, one of
 * accepted spellings and one of refused ones, and they meet at the upper limit with adjacent whole
 * numbers.
 */
#include "app/verbs/maintenance.hpp"

#include <gtest/gtest.h>

namespace tessaloom {
namespace {

TEST(MinAgeHours, AcceptsNonNegativeDecimals) {
  struct Case {
    std::string text;
    Duration expected;
  };
  // At the limit, 5124095576030430 * 3600 is 18446744073709548000, whose nearest double is 2^64 -
  // 4096, the seconds expected below. One hour more rounds to 2^64, which 64 bits cannot hold.
  const Case cases[] = {
      {"24", {86'400, 0}},
      {"0.5", {1'800, 0}},
      {"0", {0, 0}},
      {"-0", {0, 0}},
      {"+1", {3'600, 0}},
      {".5", {1'800, 0}},
      {"5.", {18'000, 0}},
      {"1e3", {3'600'000, 0}},
      {"1E-3", {3, 600'000'000}},
      {"1e-400", {0, 0}},  // too small for a double: zero, not an error
      {"5124095576030430", {18'446'744'073'709'547'520u, 0}},  // the largest accepted
      // 2^-14 hours is 225/1024 s: exactly 219726562.5 ns, a tie that goes to the even count.
      {"0.00006103515625", {0, 219'726'562}},
      // Three times that is 659179687.5 ns; the even neighbour is above.
      {"0.00018310546875", {0, 659'179'688}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_min_age_hours(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->seconds, c.expected.seconds) << c.text;
    // Compared exactly, with no tolerance, so the two tie rows fail if rounding goes half up or
    // truncates.
    EXPECT_EQ(parsed->nanoseconds, c.expected.nanoseconds) << c.text;
  }
}

TEST(MinAgeHours, RefusesWithTheValueAsGiven) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The sign is judged before the size: `-inf` gets the non-negative message, not the too-large
  // one. Spaces are not trimmed, and a valid start such as `1e` or `infinit` does not save the
  // rest.
  const Case cases[] = {
      {"abc", "`abc` is not a number of hours"},
      {"", "`` is not a number of hours"},
      {" 1", "` 1` is not a number of hours"},
      {"1 ", "`1 ` is not a number of hours"},
      {"0x10", "`0x10` is not a number of hours"},
      {"1_000", "`1_000` is not a number of hours"},
      {"1,5", "`1,5` is not a number of hours"},
      {"1e", "`1e` is not a number of hours"},
      {".", "`.` is not a number of hours"},
      {"+", "`+` is not a number of hours"},
      {"infinit", "`infinit` is not a number of hours"},
      {"-1", "`-1` is not a non-negative number of hours"},
      {"-0.5", "`-0.5` is not a non-negative number of hours"},
      {"nan", "`nan` is not a non-negative number of hours"},
      {"-NaN", "`-NaN` is not a non-negative number of hours"},
      {"-inf", "`-inf` is not a non-negative number of hours"},
      {"inf", "`inf` is more hours than a floor can hold"},
      {"+Infinity", "`+Infinity` is more hours than a floor can hold"},
      {"1e400", "`1e400` is more hours than a floor can hold"},
      {"5124095576030431", "`5124095576030431` is more hours than a floor can hold"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_min_age_hours(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(MinAgeHours, DefaultTextIsTwentyFour) {
  EXPECT_EQ(min_age_hours_default_text(), "24");
}

}  // namespace
}  // namespace tessaloom
