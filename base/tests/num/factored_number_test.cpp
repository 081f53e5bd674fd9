// Exact multiples of factored numbers: against 128-bit arithmetic where it reaches, and on
// numbers of hundreds of digits and far beyond a double's range where it does not.
#include "base/num/factored_number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

using base::factored_decimal;
using base::is_whole_multiple;
using u128 = unsigned __int128;

std::string decimal(u128 value) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return out;
}

// Whole numbers up to 2^126, as their decimal digits and as 128-bit integers, agree on every
// quotient the long division takes: multiples built as such, and their neighbours.
TEST(FactoredNumber, AgreesWithIntegerArithmetic) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 20'000; ++round) {
    const int divisor_bits = 1 + static_cast<int>(random() % 63);
    const int factor_bits = 1 + static_cast<int>(random() % 63);
    const u128 divisor = (random() >> (64 - divisor_bits)) | (u128{1} << (divisor_bits - 1));
    const u128 factor = random() >> (64 - factor_bits);
    for (const u128 value : {divisor * factor, divisor * factor + 1, divisor * factor + divisor / 2,
                             divisor * factor - 1}) {
      SCOPED_TRACE(decimal(value) + " of " + decimal(divisor));
      EXPECT_EQ(is_whole_multiple(factored_decimal(decimal(value), 0),
                                  factored_decimal(decimal(divisor), 0)),
                value % divisor == 0);
    }
  }
}

TEST(FactoredNumber, DecidesOnExactValuesOfAnySize) {
  const std::string thirds(400, '3');
  const std::string nines(400, '9');
  struct Case {
    std::string_view label;
    std::string value;
    long long value_exponent;
    std::string divisor;
    long long divisor_exponent;
    bool multiple;
  };
  const Case cases[] = {
      {"zero of anything", "0", 0, "7", -3, true},
      {"a decimal fraction", "75", -4, "1", -4, true},
      {"a hundredth against a tenth", "1", -2, "1", -1, false},
      {"trailing zeros are factors of ten", "3000", -5, "3", -2, true},
      {"400 nines of 400 threes", nines, -400, thirds, -400, true},
      {"400 nines and one of 400 threes", nines + "1", -401, thirds, -400, false},
      {"beyond any double", "6", 1'000'000, "3", 999'999, true},
      {"below any double", "2", -1'000'000, "4", -1'000'000, false},
      {"2^-31 against ten times its rounding", "4656612873077393", -24, "4656612873077392578125",
       -31, false},
      {"ten times 2^-31 in full", "4656612873077392578125", -30, "4656612873077392578125", -31,
       true},
      // Divisors of several limbs, one with every bit set, whose quotient limbs need correcting.
      {"a product of two 30-digit numbers",
       "660205576596341080020450462905205818625245945811664141761003", 0,
       "671998030559713968361666935769", 0, true},
      {"that product and one", "660205576596341080020450462905205818625245945811664141761004", 0,
       "671998030559713968361666935769", 0, false},
      {"(2^96 - 1)(2^64 - 1) of 2^96 - 1", "1461501637330902918124456670183571937988679041025", 0,
       "79228162514264337593543950335", 0, true},
      {"(2^96 - 1)(2^64 - 1) and two of 2^96 - 1",
       "1461501637330902918124456670183571937988679041027", 0, "79228162514264337593543950335", 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_whole_multiple(factored_decimal(c.value, c.value_exponent),
                                factored_decimal(c.divisor, c.divisor_exponent)),
              c.multiple);
  }
  // A double is read as it is held: 0.1 held is no tenth.
  EXPECT_TRUE(is_whole_multiple(base::factored_double(1.5), base::factored_double(0.5)));
  EXPECT_FALSE(is_whole_multiple(base::factored_double(0.3), base::factored_double(0.1)));
  EXPECT_TRUE(is_whole_multiple(base::factored_integer(1), base::factored_double(0x1p-30)));
  EXPECT_TRUE(base::factored_double(0.0).is_zero());
}

}  // namespace
