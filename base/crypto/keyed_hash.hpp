#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// A 128-bit key for `siphash24`.
struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-2-4 of `bytes` under `key`: a keyed function whose outputs cannot be predicted, nor
// made to collide, without the key.
std::uint64_t siphash24(const SipKey& key, std::string_view bytes);

// The hash of a text under this process's own key, drawn once from the kernel's random source.
// Indexes over texts that come from outside (an answer's member names or items) hash with it:
// a hash with a fixed seed, std::hash included, lets whoever writes the texts choose ones that
// all share one hash, and each lookup then walks every earlier text, so building the index takes
// time in the square of their number.
std::uint64_t keyed_text_hash(std::string_view text);

// `keyed_text_hash` as the hash of an unordered container of texts:
//   std::unordered_set<std::string_view, base::KeyedTextHash> names;
struct KeyedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return keyed_text_hash(text); }
};

}  // namespace base
