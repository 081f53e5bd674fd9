/*
 * Computes SipHash-2-4 over a byte string, and hashes text under a key drawn once per process.
 * Input is folded into four 64-bit state words eight bytes at a time; a last word carries the
 * leftover bytes and the length, and four closing rounds precede the final 64-bit result.
 */
#include "base/crypto/keyed_hash.hpp"

#include <bit>
#include <cstring>

#include "base/ids/uuid.hpp"

namespace base {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t word) {
    // The word enters v3 before the two rounds and v0 after them; this order is part of the
    // algorithm.
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

// Eight bytes as the little-endian word the algorithm reads, whatever the machine's order.
std::uint64_t little_endian_word(const unsigned char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

SipKey process_key() {
  std::uint8_t bytes[16];
  fill_random_bytes(bytes, sizeof bytes);
  SipKey key;
  std::memcpy(&key.k0, bytes, 8);
  std::memcpy(&key.k1, bytes + 8, 8);
  return key;
}

}  // namespace

std::uint64_t siphash24(const SipKey& key, std::string_view bytes) {
  SipState state{key.k0 ^ 0x736f6d6570736575, key.k1 ^ 0x646f72616e646f6d,
                 key.k0 ^ 0x6c7967656e657261, key.k1 ^ 0x7465646279746573};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t word;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&word, data + at, 8);
    } else {
      word = little_endian_word(data + at, 8);
    }
    state.absorb(word);
  }
  // Absorbed even when no bytes are left over. The tail has at most seven bytes, which leaves the
  // top byte free for the length modulo 256: 20 bytes give two whole words, then four bytes with
  // 20 on top.
  state.absorb(little_endian_word(data + whole, bytes.size() - whole) |
               (std::uint64_t{bytes.size() & 0xff} << 56));
  state.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::uint64_t keyed_text_hash(std::string_view text) {
  // Initialised on first use, once even with several threads. Results hold within this process
  // only, so they must not be stored.
  static const SipKey key = process_key();
  return siphash24(key, text);
}

}  // namespace base
