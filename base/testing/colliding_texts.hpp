// Texts that all share one std::hash value, as someone who wants an index over texts to go
// quadratic would write them. std::hash of a text in the GNU library is a fixed-seed multiply-
// and-mix over eight-byte blocks, each step invertible: for any choice of the leading blocks the
// last one that brings the hash to a chosen value can be solved for, and about one choice in
// three thousand gives a last block of printable ASCII. Tests and benches use these to show that
// the system's indexes over outside texts do not use such a hash.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

namespace colliding_texts_detail {

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // correct to 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

// Its own inverse: the shift is more than half the word.
constexpr std::uint64_t shift_mix(std::uint64_t v) {
  return v ^ (v >> 47);
}

inline std::uint64_t load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

}  // namespace colliding_texts_detail

// `count` distinct texts of `size` bytes (a multiple of 8, at least 16, less the length of
// `prefix`) of printable ASCII without `"` or `\`, such that `prefix` followed by any of them has
// the same std::hash. Empty where the library's std::hash is not the one described above (it is
// checked on the first text), so callers can tell.
inline std::vector<std::string> std_hash_colliding_texts(std::size_t count, std::size_t size,
                                                         std::string_view prefix = {}) {
  namespace d = colliding_texts_detail;
  const std::size_t length = prefix.size() + size;
  std::vector<std::string> texts;
  if (length % 8 != 0 || length < 16 || size < 8) return texts;
  constexpr std::uint64_t inv = d::inverse(d::kMul);
  constexpr std::uint64_t target = 0x5eed5eed5eed5eedULL;  // the state before the final mix
  auto printable = [](std::uint64_t word) {
    for (int i = 0; i < 8; ++i) {
      const auto c = static_cast<unsigned char>(word >> (8 * i));
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
  };
  std::string text(length, 'a');
  text.replace(0, prefix.size(), prefix);
  // The free bytes count up in a base-64 alphabet, so every try differs from every other.
  static constexpr std::string_view kDigits =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
  const std::size_t free_end = length - 8;
  for (std::uint64_t attempt = 0; texts.size() < count; ++attempt) {
    std::uint64_t n = attempt;
    for (std::size_t i = free_end; i-- > prefix.size();) {
      text[i] = kDigits[n % 64];
      n /= 64;
    }
    std::uint64_t hash = d::kSeed ^ (length * d::kMul);
    for (std::size_t at = 0; at < free_end; at += 8) {
      hash = (hash ^ (d::shift_mix(d::load(text.data() + at) * d::kMul) * d::kMul)) * d::kMul;
    }
    const std::uint64_t last = d::shift_mix(((target * inv) ^ hash) * inv) * inv;
    if (!printable(last)) continue;
    std::memcpy(text.data() + free_end, &last, 8);
    texts.push_back(text.substr(prefix.size()));
    if (texts.size() == 1 || texts.size() == count) {
      const std::string first = std::string(prefix) + texts.front();
      if (std::hash<std::string_view>()(text) != std::hash<std::string_view>()(first)) return {};
    }
  }
  return texts;
}

}  // namespace base::testing
