#pragma once

// Where a session's control socket lives and how its file name stays within the platform's
// unix-socket address limit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridlewick {

// The unix-socket address limit, terminating NUL included.
inline constexpr std::size_t kSunPathLimit = 108;

// FNV-1a over the bytes (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(std::string_view bytes);

// The first 12 of the hash's 16 zero-padded lower-case hexadecimal digits.
std::string socket_hash_digits(std::string_view bytes);

// The socket file name of a session within `budget` bytes: the slug and ".sock" when it fits,
// else a prefix of the slug, "-", the hash digits and ".sock", else the digits alone; none
// below 17 bytes. The error is the slug's digest's (`slugify`).
std::expected<std::optional<std::string>, std::string> shorten_socket_name(
    std::string_view session_name, std::size_t budget);

// The socket's path in the store's control directory; `fits` is false only when even the
// hash-only name does not fit (the path then holds that name and the run is refused). The error
// is the slug's digest's.
struct ControlSocketPath {
  std::filesystem::path path;
  bool fits = true;
};
std::expected<ControlSocketPath, std::string> control_socket_path(
    const std::filesystem::path& session_store, std::string_view session_name);

}  // namespace bridlewick
