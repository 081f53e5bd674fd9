#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {

using Sha256Digest = std::array<uint8_t, 32>;

// The digest, or why libcrypto cannot give it (`libcrypto_api`'s error).
std::expected<Sha256Digest, std::string> try_sha256(std::string_view bytes);

// The same as 64 lower-case hexadecimal digits.
std::expected<std::string, std::string> try_sha256_hex(std::string_view bytes);

// The digest for a caller whose command looked at `libcrypto_api()` before its work began, and
// so knows the library is loaded. Should a command not have looked, a libcrypto it cannot use
// ends the process with exit status 1 and the error on standard error (never an abort).
Sha256Digest sha256(std::string_view bytes);

// The same as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace base
