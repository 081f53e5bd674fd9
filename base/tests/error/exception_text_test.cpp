#include "base/error/exception_text.hpp"

#include <new>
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

// Asked for the cause, a system error drops the call it names; other failures read as before.
TEST(ExceptionText, GivesASystemErrorsCauseAloneWhenAsked) {
  const auto busy = std::make_error_code(std::errc::resource_unavailable_try_again);
  EXPECT_EQ(exception_text(thrown_failure(std::system_error(busy, "spawn")), "", true),
            busy.message());
  EXPECT_EQ(exception_text(thrown_failure(std::runtime_error("disk on fire")), "", true),
            "disk on fire");
}

// A text that cannot be built reads as empty, and the caller goes on.
TEST(ExceptionText, TextOrEmptyGivesTheTextOrNothing) {
  EXPECT_EQ(text_or_empty([] { return std::string("made"); }), "made");
  EXPECT_EQ(text_or_empty([]() -> std::string { throw std::bad_alloc(); }), "");
}

}  // namespace
}  // namespace base
