// SHA-256 digests through the system's libcrypto, as lower-case hex.
#include "base/crypto/sha256.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/crypto/libcrypto_api.hpp"

namespace base {
namespace {

// A program without the libcrypto its package depends on is not installed: no caller of a
// digest could go on meaningfully, so it stops saying what is missing.
const LibcryptoApi& required_libcrypto() {
  const auto api = libcrypto_api();
  if (!api) {
    std::fprintf(stderr, "fatal: %s\n", api.error().c_str());
    std::abort();
  }
  return **api;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  const LibcryptoApi& crypto = required_libcrypto();
  Sha256Digest digest{};
  unsigned int size = 0;
  // One-shot digest of a built-in algorithm: it fails only when memory runs out.
  if (crypto.evp_digest(bytes.data(), bytes.size(), digest.data(), &size, crypto.evp_sha256(),
                        nullptr) != 1 ||
      size != digest.size()) {
    std::fputs("fatal: SHA-256 digest failed\n", stderr);
    std::abort();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256Digest digest = sha256(bytes);
  std::string out;
  out.reserve(64);
  for (const uint8_t byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

}  // namespace base
