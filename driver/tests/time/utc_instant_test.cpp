/*
 * Pins which timestamps parse_utc_instant accepts and reduces to whole seconds ending in Z, how it
 * words a refusal, and the stricter millisecond form is_rfc3339_millis asks for.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/domain/time/utc_instant.hpp"

namespace bridlewick {
namespace {

TEST(UtcInstant, AcceptsOnlyUtcInstants) {
  EXPECT_EQ(parse_utc_instant("2026-07-29T12:00:00Z"), "2026-07-29T12:00:00Z");
  EXPECT_EQ(parse_utc_instant("2026-07-29T12:00:00.5+00:00"), "2026-07-29T12:00:00Z");
  EXPECT_EQ(parse_utc_instant("2026-07-29t12:00:00-0000"), "2026-07-29T12:00:00Z");
  // The third entry is well formed but names a day February does not have.
  for (const char* bad :
       {"2026-07-29T12:00:00+01:00", "2026-07-29T12:00:00", "2026-02-30T12:00:00Z", "yesterday"}) {
    auto refused = parse_utc_instant(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), std::string("must be an RFC 3339 UTC instant "
                                           "(`2026-07-29T12:00:00Z`), got `") +
                                   bad + "`");
  }
  // The line break is shown as a space, keeping the message on one line.
  EXPECT_EQ(parse_utc_instant("a\nb").error(),
            "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `a b`");

  EXPECT_TRUE(is_rfc3339_millis("2026-07-29T12:00:00.123Z"));
  EXPECT_FALSE(is_rfc3339_millis("2026-07-29T12:00:00Z"));
  EXPECT_FALSE(is_rfc3339_millis("2026-07-29T12:00:00.123+00:00"));
}

}  // namespace
}  // namespace bridlewick
