/*
 * Checks the UUID functions for text shape, carried time, ordering and strict parsing. A local
 * shape check judges fresh version 4 and 7 texts without calling the parser, so the generators are
 * tested on their own. Version 7 values are then read back for their millisecond instant and
 * compared as plain strings, within one thread and across several. The last test covers the parser
 * together with the functions that read its bytes.
 */
#include "base/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/time/clock.hpp"

namespace {

// 8-4-4-4-12 lower-case hex digits, the version digit at 14 and the variant (8, 9, a or b) at 19.
bool is_canonical_lower(const std::string& text, char version) {
  // The length must be settled first: the reads at 14 and 19 below rely on it.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !(base::is_ascii_digit(c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return text[14] == version && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

TEST(Uuid, ShapesVersionsAndVariants) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string v4 = base::uuid_v4();
    const std::string v7 = base::uuid_v7();
    EXPECT_TRUE(is_canonical_lower(v4, '4')) << v4;
    EXPECT_TRUE(is_canonical_lower(v7, '7')) << v7;
    seen.insert(v4);
    seen.insert(v7);
  }
  // 200 rounds of two ids each: a single repeat would leave the set below 400.
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_EQ(base::uuid_v7_unix_millis(base::uuid_v4()), std::nullopt);
}

TEST(Uuid, V7CarriesItsInstant) {
  // The ends of the range: the instant has 48 bits, so 2^48 - 1 is the largest that fits.
  for (int64_t ms : {int64_t{0}, int64_t{1}, int64_t{1798761599999}, (int64_t{1} << 48) - 1}) {
    EXPECT_EQ(base::uuid_v7_unix_millis(base::uuid_v7_at(ms)), ms);
  }
  // Instants outside the range are clamped, not wrapped: -5 reads back as 0 and 2^50 as 2^48 - 1.
  EXPECT_EQ(base::uuid_v7_unix_millis(base::uuid_v7_at(-5)), 0);
  EXPECT_EQ(base::uuid_v7_unix_millis(base::uuid_v7_at(int64_t{1} << 50)), (int64_t{1} << 48) - 1);

  const int64_t before = base::unix_millis_now();
  const auto now = base::uuid_v7_unix_millis(base::uuid_v7());
  ASSERT_TRUE(now.has_value());
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, base::unix_millis_now() + 50);  // may run ahead only when counting over
  // Upper case reads back too.
  EXPECT_EQ(base::uuid_v7_unix_millis("017F22E2-79B0-7CC3-98C4-DC0C0C07398F"), 0x017F22E279B0);
}

TEST(Uuid, V7SortsInCreationOrderAcrossThreads) {
  // Many per millisecond: the counter must keep the order where the clock cannot.
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(base::uuid_v7());
  // Comparing text is enough because the form has a fixed width and its lower-case hex digits sort
  // by value.
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << i;

  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, and the outer vector never grows here, so the captured
  // references stay valid without a lock.
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(base::uuid_v7());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : per_thread) {
    // Order is checked within a thread only; between threads the set proves that the 4 x 2000 ids
    // are distinct.
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_LT(out[i - 1], out[i]);
    all.insert(out.begin(), out.end());
  }
  EXPECT_EQ(all.size(), 8000u);
}

TEST(Uuid, ParseAcceptsOnlyTheCanonicalForm) {
  const auto bytes = base::parse_uuid("00112233-4455-6677-8899-AaBbCcDdEeFf");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(base::format_uuid(*bytes), "00112233-4455-6677-8899-aabbccddeeff");
  // The third group, 6677, starts with the version digit 6; the fourth, 8899, starts with 8, whose
  // top bits 10 mark the variant.
  EXPECT_EQ(base::uuid_version(*bytes), 6u);
  EXPECT_TRUE(base::uuid_has_rfc4122_variant(*bytes));
  // The misplaced dash case still has 36 characters, so a length check alone would not refuse it.
  for (const char* text :
       {"00112233445566778899aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff}",
        "urn:uuid:00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeefg",
        "0011223-34455-6677-8899-aabbccddeeff", ""}) {
    EXPECT_EQ(base::parse_uuid(text), std::nullopt) << text;
  }
}

}  // namespace
