/*
 * Words a millisecond span in seconds when 1000 divides it, otherwise in milliseconds.
 */
#include "base/time/span_text.hpp"

#include <fmt/format.h>

namespace base {

std::string span_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return fmt::format("{} s", span.count() / 1000);
  return fmt::format("{} ms", span.count());
}

}  // namespace base
