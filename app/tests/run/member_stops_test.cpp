#include "app/run/member_stops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

namespace tessaloom {
namespace {

// A stop raised for a run reaches every member of that run that is listed, by whole path
// components, and no member of another run; a listing that ended is no longer reached.
TEST(MemberStops, ARunsStopRaisesItsOwnListedMembersOnly) {
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  auto other = std::make_shared<std::atomic<bool>>(false);
  std::optional<MemberStopListing> listed_a;
  listed_a.emplace("/runs/demo-1-2/members/a", a);
  const MemberStopListing listed_b("/runs/demo-1-2/members/b", b);
  const MemberStopListing listed_other("/runs/demo-1-23/members/a", other);

  EXPECT_EQ(raise_member_stops("/runs/demo-1-2/members/b"), 1u);
  EXPECT_FALSE(a->load());
  EXPECT_TRUE(b->load());

  listed_a.reset();
  EXPECT_EQ(raise_member_stops("/runs/demo-1-2"), 1u);
  EXPECT_FALSE(a->load());
  EXPECT_FALSE(other->load());
}

}  // namespace
}  // namespace tessaloom
