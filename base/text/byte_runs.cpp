// Runs of plain bytes found a 64-bit word at a time: a word is skipped whole when no byte of it
// is one the caller stops at, tested with carry-free bit tricks, and the rest goes byte by byte.
#include "base/text/byte_runs.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t load_word(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Nonzero when some byte of `word` is zero, with the high bit of the lowest zero byte set: a
// borrow only ever runs upwards from a zero byte, so bytes above it may be flagged falsely but
// none below it.
constexpr std::uint64_t has_zero_byte(std::uint64_t word) {
  return (word - kOnes) & ~word & kHighs;
}

// Likewise for a byte below 0x20; a byte of 0x80 or above is never flagged, nor does it borrow.
constexpr std::uint64_t has_control_byte(std::uint64_t word) {
  return (word - 0x20 * kOnes) & ~word & kHighs;
}

bool json_plain(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

}  // namespace

std::size_t ascii_run_end(std::string_view text, std::size_t pos) {
  const std::size_t size = text.size();
  while (pos + 8 <= size && (load_word(text.data() + pos) & kHighs) == 0) pos += 8;
  while (pos < size && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

std::size_t json_plain_run_end(std::string_view text, std::size_t pos) {
  const std::size_t size = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    while (pos + 8 <= size) {
      const std::uint64_t word = load_word(text.data() + pos);
      // The lowest flag of each test is exact, so the lowest of them all is the first byte to
      // stop at (the first byte in memory is the lowest of the word).
      const std::uint64_t stops = (word & kHighs) | has_control_byte(word) |
                                  has_zero_byte(word ^ ('"' * kOnes)) |
                                  has_zero_byte(word ^ ('\\' * kOnes));
      if (stops != 0) return pos + static_cast<std::size_t>(std::countr_zero(stops) / 8);
      pos += 8;
    }
  }
  while (pos < size && json_plain(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

}  // namespace base
