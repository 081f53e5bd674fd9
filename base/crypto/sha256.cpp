// SHA-256 digests through the system's libcrypto, as lower-case hex.
#include "base/crypto/sha256.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>

#include "base/crypto/libcrypto_api.hpp"
#include "base/fs/fd_io.hpp"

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

// A command that took a digest without looking at the library first: nothing the caller could
// do with a missing digest would be meaningful, so the process ends saying why, with the status
// of a failed command.
[[noreturn]] void end_without_digest(const std::string& why) {
  (void)write_all(STDERR_FILENO, std::string(program_invocation_short_name) + ": " + why + "\n");
  std::_Exit(1);
}

}  // namespace

std::expected<Sha256Digest, std::string> try_sha256(std::string_view bytes) {
  const auto api = libcrypto_api();
  if (!api) return std::unexpected(api.error());
  const LibcryptoApi& crypto = **api;
  Sha256Digest digest{};
  unsigned int size = 0;
  // One-shot digest of a built-in algorithm: it fails only when memory runs out.
  if (crypto.evp_digest(bytes.data(), bytes.size(), digest.data(), &size, crypto.evp_sha256(),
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

Sha256Digest sha256(std::string_view bytes) {
  auto digest = try_sha256(bytes);
  if (!digest) end_without_digest(digest.error());
  return *digest;
}

std::string sha256_hex(std::string_view bytes) {
  return hex_of(sha256(bytes));
}

}  // namespace base
