// SHA-256 digests through the system's libcrypto, as lower-case hex.
#include "base/crypto/sha256.hpp"

#include <cstdlib>

#include "base/crypto/libcrypto_api.hpp"

namespace base {
namespace {

std::string hex_of(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const uint8_t byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

// A test build can have the digest of chosen bytes fail as an exhausted libcrypto's would: those
// holding the variable's text. Only test builds know the variable.
bool digest_made_to_fail(std::string_view bytes) {
#ifdef TESSALOOM_TEST_FAIL_DIGEST_VAR
  const char* marker = std::getenv(TESSALOOM_TEST_FAIL_DIGEST_VAR);
  return marker != nullptr && *marker != '\0' && bytes.find(marker) != std::string_view::npos;
#else
  (void)bytes;
  return false;
#endif
}

}  // namespace

std::expected<Sha256Digest, std::string> try_sha256(std::string_view bytes) {
  const auto api = libcrypto_api();
  if (!api) return std::unexpected(api.error());
  const LibcryptoApi& crypto = **api;
  Sha256Digest digest{};
  unsigned int size = 0;
  // One-shot digest of a built-in algorithm: it fails only when memory runs out.
  if (digest_made_to_fail(bytes) ||
      crypto.evp_digest(bytes.data(), bytes.size(), digest.data(), &size, crypto.evp_sha256(),
                        nullptr) != 1 ||
      size != digest.size()) {
    return std::unexpected(std::string("the SHA-256 digest failed: libcrypto is out of memory"));
  }
  return digest;
}

std::expected<std::string, std::string> try_sha256_hex(std::string_view bytes) {
  const auto digest = try_sha256(bytes);
  if (!digest) return std::unexpected(digest.error());
  return hex_of(*digest);
}

}  // namespace base
