/*
 * Checks that the error-propagating macros hand on a successful value and otherwise return the
 * first error from the enclosing function, for a move-only value as well as for steps that yield
 * nothing.
 */
#include "base/error/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace {

std::expected<std::unique_ptr<int>, std::string> make(bool ok) {
  if (!ok) return std::unexpected(std::string("no value"));
  return std::make_unique<int>(7);
}

std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected(std::string("check failed"));
  return {};
}

// Takes a move-only value through BASE_TRY, and a void step through both macros.
std::expected<int, std::string> combine(bool value_ok, bool check_ok) {
  // The macro is used as an expression, so the pointer must be moved out of the result, not
  // copied.
  std::unique_ptr<int> value = BASE_TRY(make(value_ok));
  BASE_TRY(check(check_ok));
  BASE_TRY_VOID(check(check_ok));
  return *value + 1;
}

TEST(TryTest, PassesValuesOnAndReturnsTheFirstError) {
  // Both steps succeed, so the 7 from `make` comes back as 7 + 1.
  EXPECT_EQ(combine(true, true), 8);
  EXPECT_EQ(combine(false, true).error(), "no value");
  EXPECT_EQ(combine(true, false).error(), "check failed");
}

}  // namespace
