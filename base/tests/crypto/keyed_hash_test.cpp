#include "base/crypto/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/testing/colliding_texts.hpp"

namespace {

// The published vectors: the key 00 01 .. 0f over the first bytes of 00 01 02 ...
TEST(KeyedHash, SipHashKnownVectors) {
  const base::SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  EXPECT_EQ(base::siphash24(key, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(base::siphash24(key, message), 0xa129ca6149be45e5ULL);
}

// Texts made to share one std::hash spread out under the process's key, while each text keeps
// its own hash for the life of the process.
TEST(KeyedHash, TextsMadeToCollideSpreadOut) {
  const std::vector<std::string> texts = base::testing::std_hash_colliding_texts(500, 16);
  if (texts.empty()) GTEST_SKIP() << "std::hash is not the one the texts are made for";
  std::set<std::size_t> fixed;
  std::set<std::uint64_t> keyed;
  for (const std::string& text : texts) {
    fixed.insert(std::hash<std::string>()(text));
    keyed.insert(base::keyed_text_hash(text));
    EXPECT_EQ(base::keyed_text_hash(text), base::KeyedTextHash()(std::string_view(text)));
  }
  EXPECT_EQ(fixed.size(), 1u);
  EXPECT_EQ(keyed.size(), texts.size());
}

}  // namespace
