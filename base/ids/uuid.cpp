// Identifiers made from the kernel's random source: random bytes, and UUIDs of versions 4 and 7
// (time-ordered, with a per-process counter so that ids of one millisecond still sort).
#include "base/ids/uuid.hpp"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/fs/fd_io.hpp"
#include "base/text/ascii.hpp"
#include "base/time/clock.hpp"

namespace base {

void fill_random_bytes(uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = retry_on_eintr([&] { return getrandom(data + done, size - done, 0); });
    if (got < 0) {
      std::fputs("fatal: getrandom failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

namespace {

constexpr int64_t kMaxV7Millis = (int64_t{1} << 48) - 1;

void set_version_and_variant(UuidBytes& bytes, unsigned version) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
}

UuidBytes v7_bytes(int64_t unix_ms, std::optional<uint16_t> counter) {
  UuidBytes bytes{};
  fill_random_bytes(bytes.data(), bytes.size());
  const auto ms =
      static_cast<uint64_t>(unix_ms < 0 ? 0 : (unix_ms > kMaxV7Millis ? kMaxV7Millis : unix_ms));
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  if (counter) {
    bytes[6] = static_cast<uint8_t>(*counter >> 8);
    bytes[7] = static_cast<uint8_t>(*counter & 0xFF);
  }
  set_version_and_variant(bytes, 7);
  return bytes;
}

}  // namespace

std::string format_uuid(const UuidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UuidBytes bytes{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int high = hex_digit_value(text[pos]);
    const int low = hex_digit_value(text[pos + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
    pos += 2;
  }
  return bytes;
}

std::string uuid_v4() {
  UuidBytes bytes{};
  fill_random_bytes(bytes.data(), bytes.size());
  set_version_and_variant(bytes, 4);
  return format_uuid(bytes);
}

std::string uuid_v7_at(int64_t unix_ms) {
  return format_uuid(v7_bytes(unix_ms, std::nullopt));
}

std::string uuid_v7() {
  // The 12 bits after the version act as a counter within one millisecond: each new
  // millisecond seeds it at random below 0x800 so it has room to count up; when it runs out,
  // or the wall clock steps back, the timestamp is carried forward so the order still holds.
  static std::mutex mutex;
  static int64_t last_ms = -1;
  static uint16_t counter = 0;

  int64_t ms = unix_millis_now();
  uint16_t this_counter = 0;
  {
    std::lock_guard lock(mutex);
    if (ms > last_ms) {
      uint8_t seed[2];
      fill_random_bytes(seed, sizeof seed);
      counter = static_cast<uint16_t>(((seed[0] << 8) | seed[1]) & 0x7FF);
      last_ms = ms;
    } else if (counter < 0xFFF) {
      ++counter;
      ms = last_ms;
    } else {
      counter = 0;
      ms = ++last_ms;
    }
    this_counter = counter;
  }
  return format_uuid(v7_bytes(ms, this_counter));
}

std::optional<int64_t> uuid_v7_unix_millis(std::string_view text) {
  const auto bytes = parse_uuid(text);
  if (!bytes || uuid_version(*bytes) != 7) return std::nullopt;
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | (*bytes)[i];
  return static_cast<int64_t>(ms);
}

}  // namespace base
