#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>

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

#if defined(__GLIBCXX__)
// libstdc++ keeps each element's hash code in an unordered container only for a hash it does not
// count as fast, and counts every hash fast unless told otherwise. Without the codes, a lookup
// that misses hashes the next element's whole text again to see where its bucket ends, so a name
// absent from an index of long names costs as much as reading one of them. A keyed hash reads
// every byte: the containers keep its codes and compare them before any text.
template <>
struct std::__is_fast_hash<base::KeyedTextHash> : std::false_type {};
#endif
