#include "base/error/exception_text.hpp"

#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace base {
namespace {

template <class Failure>
std::exception_ptr thrown_failure(Failure failure) {
  try {
    throw failure;
  } catch (...) {
    return std::current_exception();
  }
}

// A standard exception speaks for itself, whatever its type; anything else, and no failure at
// all, takes the caller's word.
TEST(ExceptionText, GivesTheMessageOfAStandardExceptionElseTheCallersWord) {
  struct Case {
    std::exception_ptr failure;
    std::string expected;
  };
  const Case cases[] = {
      {thrown_failure(std::runtime_error("disk on fire")), "disk on fire"},
      {thrown_failure(std::system_error(
           std::make_error_code(std::errc::resource_unavailable_try_again), "spawn")),
       std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "spawn")
           .what()},
      {thrown_failure(42), "unknown failure"},
      {nullptr, "unknown failure"},
  };
  for (const Case& c : cases) EXPECT_EQ(exception_text(c.failure, "unknown failure"), c.expected);
}

}  // namespace
}  // namespace base
