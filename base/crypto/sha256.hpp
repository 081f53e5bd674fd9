#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {

using Sha256Digest = std::array<uint8_t, 32>;

// The digest, or why libcrypto cannot give it: `libcrypto_api`'s error, or the digest's own
// failure once the library is loaded (it runs out of memory). There is no infallible form: a
// digest taken mid-run fails the verb or turn that asked for it, never the whole process.
std::expected<Sha256Digest, std::string> try_sha256(std::string_view bytes);

// The same as 64 lower-case hexadecimal digits.
std::expected<std::string, std::string> try_sha256_hex(std::string_view bytes);

}  // namespace base
