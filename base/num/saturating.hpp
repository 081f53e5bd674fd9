#pragma once

// Unsigned arithmetic that stops at the largest value instead of wrapping: for totals of sizes
// and CPU times, where a wrapped sum would report a tiny figure for a huge one.

#include <cstdint>
#include <limits>

namespace base {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

}  // namespace base
