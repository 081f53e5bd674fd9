// Exact factored numbers. Written here rather than taken from a big-number library: none is among
// the system's libraries, and the few operations a multiple needs (reading decimal digits, taking
// out factors of two and five, one remainder) are short.

#include "base/num/factored_number.hpp"

#include <bit>
#include <cmath>
#include <cstddef>

namespace base {

namespace {

using Limbs = std::vector<std::uint32_t>;

constexpr std::uint64_t kLimbBase = std::uint64_t{1} << 32;

void trim(Limbs& limbs) {
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
}

// `limbs` times `factor` plus `addend`, in place.
void multiply_add(Limbs& limbs, std::uint32_t factor, std::uint32_t addend) {
  std::uint64_t carry = addend;
  for (std::uint32_t& limb : limbs) {
    const std::uint64_t product = std::uint64_t{limb} * factor + carry;
    limb = static_cast<std::uint32_t>(product);
    carry = product >> 32;
  }
  if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
}

// The remainder of `limbs` divided by `divisor`, leaving `limbs` as it is.
std::uint32_t remainder_by(const Limbs& limbs, std::uint32_t divisor) {
  std::uint64_t remainder = 0;
  for (auto limb = limbs.rbegin(); limb != limbs.rend(); ++limb) {
    remainder = ((remainder << 32) | *limb) % divisor;
  }
  return static_cast<std::uint32_t>(remainder);
}

// `limbs` divided by `divisor`, in place; the caller has checked that it divides exactly.
void divide_by(Limbs& limbs, std::uint32_t divisor) {
  std::uint64_t remainder = 0;
  for (auto limb = limbs.rbegin(); limb != limbs.rend(); ++limb) {
    const std::uint64_t current = (remainder << 32) | *limb;
    *limb = static_cast<std::uint32_t>(current / divisor);
    remainder = current % divisor;
  }
  trim(limbs);
}

// Takes every factor `prime` out of `limbs` (not zero), first by its power `chunk` (which fits a
// limb, `chunk_count` factors of it), and counts them.
long long take_factors(Limbs& limbs, std::uint32_t prime, std::uint32_t chunk,
                       long long chunk_count) {
  long long taken = 0;
  while (remainder_by(limbs, chunk) == 0) {
    divide_by(limbs, chunk);
    taken += chunk_count;
  }
  while (remainder_by(limbs, prime) == 0) {
    divide_by(limbs, prime);
    ++taken;
  }
  return taken;
}

// Takes every factor two out of `limbs` (not zero) by shifting, and counts them.
long long take_twos(Limbs& limbs) {
  std::size_t zero_limbs = 0;
  while (limbs[zero_limbs] == 0) ++zero_limbs;
  limbs.erase(limbs.begin(), limbs.begin() + static_cast<std::ptrdiff_t>(zero_limbs));
  const int bits = std::countr_zero(limbs.front());
  if (bits != 0) {
    for (std::size_t i = 0; i < limbs.size(); ++i) {
      const std::uint32_t high = i + 1 < limbs.size() ? limbs[i + 1] << (32 - bits) : 0;
      limbs[i] = (limbs[i] >> bits) | high;
    }
    trim(limbs);
  }
  return static_cast<long long>(zero_limbs) * 32 + bits;
}

// A whole number with its factors of two and five taken out into the exponents.
FactoredNumber factored_limbs(Limbs limbs, long long twos, long long fives) {
  trim(limbs);
  if (limbs.empty()) return {};
  twos += take_twos(limbs);
  // 5^13 is the largest power of five a limb holds.
  fives += take_factors(limbs, 5, 1220703125, 13);
  return {std::move(limbs), twos, fives};
}

// Whether `divisor` (at least two limbs, the top one not zero) divides `dividend` exactly: the
// schoolbook long division in base 2^32 (Knuth's algorithm D), keeping only the remainder.
bool divides_long(const Limbs& dividend, const Limbs& divisor) {
  const std::size_t n = divisor.size();
  const std::size_t m = dividend.size();
  if (m < n) return false;
  // Normalised so that the divisor's top limb has its top bit set, which keeps each estimate of a
  // quotient limb at most two above the truth.
  const int shift = std::countl_zero(divisor.back());
  auto shifted = [shift](const Limbs& limbs, std::size_t i) {
    const std::uint32_t low = i > 0 && shift != 0 ? limbs[i - 1] >> (32 - shift) : 0;
    return (limbs[i] << shift) | low;
  };
  Limbs v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = shifted(divisor, i);
  Limbs u(m + 1);
  for (std::size_t i = 0; i < m; ++i) u[i] = shifted(dividend, i);
  u[m] = shift != 0 ? dividend[m - 1] >> (32 - shift) : 0;

  for (std::size_t j = m - n + 1; j-- > 0;) {
    const std::uint64_t top = (std::uint64_t{u[j + n]} << 32) | u[j + n - 1];
    std::uint64_t estimate = top / v[n - 1];
    std::uint64_t rest = top % v[n - 1];
    while (estimate >= kLimbBase || estimate * v[n - 2] > ((rest << 32) | u[j + n - 2])) {
      --estimate;
      rest += v[n - 1];
      if (rest >= kLimbBase) break;
    }
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t product = estimate * v[i];
      const std::int64_t difference = static_cast<std::int64_t>(u[i + j]) - borrow -
                                      static_cast<std::int64_t>(product & 0xffffffff);
      u[i + j] = static_cast<std::uint32_t>(difference);
      borrow = static_cast<std::int64_t>(product >> 32) - (difference >> 32);
    }
    const std::int64_t last = static_cast<std::int64_t>(u[j + n]) - borrow;
    u[j + n] = static_cast<std::uint32_t>(last);
    if (last < 0) {
      // The estimate was one too high: add the divisor back once.
      std::uint64_t carry = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t sum = std::uint64_t{u[i + j]} + v[i] + carry;
        u[i + j] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
      }
      u[j + n] += static_cast<std::uint32_t>(carry);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (u[i] != 0) return false;
  }
  return true;
}

bool core_divides(const Limbs& dividend, const Limbs& divisor) {
  if (divisor.size() == 1) return remainder_by(dividend, divisor.front()) == 0;
  return divides_long(dividend, divisor);
}

}  // namespace

FactoredNumber factored_decimal(std::string_view digits, long long exponent) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  while (!digits.empty() && digits.back() == '0') {
    digits.remove_suffix(1);
    ++exponent;
  }
  Limbs limbs;
  // Nine digits at a time: 10^9 fits a limb.
  std::size_t chunk = digits.size() % 9 == 0 ? 9 : digits.size() % 9;
  for (std::size_t at = 0; at < digits.size(); at += chunk, chunk = 9) {
    std::uint32_t value = 0;
    std::uint32_t scale = 1;
    for (std::size_t i = at; i < at + chunk; ++i) {
      value = value * 10 + static_cast<std::uint32_t>(digits[i] - '0');
      scale *= 10;
    }
    multiply_add(limbs, scale, value);
  }
  return factored_limbs(std::move(limbs), exponent, exponent);
}

FactoredNumber factored_integer(std::uint64_t value) {
  return factored_limbs(
      {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)}, 0, 0);
}

FactoredNumber factored_double(double value) {
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  const auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  FactoredNumber factored = factored_integer(significand);
  if (!factored.is_zero()) factored.twos += exponent - 53;
  return factored;
}

bool is_whole_multiple(const FactoredNumber& value, const FactoredNumber& divisor) {
  if (divisor.is_zero()) return false;
  if (value.is_zero()) return true;
  return value.twos >= divisor.twos && value.fives >= divisor.fives &&
         core_divides(value.core, divisor.core);
}

}  // namespace base
