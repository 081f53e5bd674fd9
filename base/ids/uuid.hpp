#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using UuidBytes = std::array<uint8_t, 16>;

// A random UUID (version 4), lower-case hyphenated (36 characters).
std::string uuid_v4();

// A time-ordered UUID (version 7) for the current wall clock. Within this process the results
// sort in creation order, also for several made in the same millisecond.
std::string uuid_v7();

// A version 7 UUID carrying the given instant (milliseconds since the epoch; the 48 bits
// hold 0 .. 2^48-1, values outside are clamped) and random bits.
std::string uuid_v7_at(int64_t unix_ms);

// The instant stored in a version 7 UUID in canonical hyphenated form (either letter case);
// nothing for any other text or version.
std::optional<int64_t> uuid_v7_unix_millis(std::string_view text);

// The canonical hyphenated form (8-4-4-4-12 hexadecimal digits, either case) to bytes; the
// forms without hyphens, in braces or as URN are refused. Version and variant are not checked.
std::optional<UuidBytes> parse_uuid(std::string_view text);

// Bytes to the lower-case hyphenated form.
std::string format_uuid(const UuidBytes& bytes);

// The version (high four bits of byte 6) and whether the variant is RFC 4122's (bits 10).
inline unsigned uuid_version(const UuidBytes& bytes) {
  return bytes[6] >> 4;
}
inline bool uuid_has_rfc4122_variant(const UuidBytes& bytes) {
  return (bytes[8] & 0xC0) == 0x80;
}

// Fills the buffer from the kernel's random source (getrandom), retrying interrupted and
// partial reads. The kernel does not fail this once its pool is initialised; should it ever,
// the process aborts rather than hand out predictable bytes.
void fill_random_bytes(uint8_t* data, std::size_t size);

}  // namespace base
