#include "base/crypto/sha256.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Sha256, KnownVectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"\0"s, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& [input, hex] : cases) EXPECT_EQ(base::try_sha256_hex(input), hex);
}

// A digest that fails once the library is loaded comes back as a value naming the cause, in both
// forms; the digests of other bytes in the same process go on.
TEST(Sha256, AFailedDigestIsAValueNamingTheCause) {
  ::setenv("TESSALOOM_TEST_FAIL_DIGEST", "fails here", 1);
  const auto failed_hex = base::try_sha256_hex("the digest fails here, mid-run");
  const auto failed = base::try_sha256("fails here");
  const auto other = base::try_sha256_hex("abc");
  ::unsetenv("TESSALOOM_TEST_FAIL_DIGEST");
  ASSERT_FALSE(failed_hex);
  EXPECT_EQ(failed_hex.error(), "the SHA-256 digest failed: libcrypto is out of memory");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), failed_hex.error());
  EXPECT_EQ(other, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
