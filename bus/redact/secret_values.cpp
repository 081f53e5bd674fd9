// The set of secret values a run redacts: distinct, long enough to be safe to match, built once.
#include "bus/redact/secret_values.hpp"

#include <algorithm>
#include <cstring>

namespace quillmere {
namespace {

// Every pair of first two bytes gets a bit; the window's own two bytes index it directly.
constexpr std::size_t kSeenBits = 16;

// Copies the bytes because a text position need not be aligned for a 64-bit read. The caller must
// have 8 readable bytes at `at`.
std::uint64_t load8(const char* at) {
  std::uint64_t bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
}

// The casts keep bytes above 127 from turning negative. "ab" gives 0x61 | 0x62 << 8 = 0x6261.
std::size_t seen_slot(const char* at) {
  return static_cast<unsigned char>(at[0]) |
         (static_cast<std::size_t>(static_cast<unsigned char>(at[1])) << 8);
}

}  // namespace

SecretValues::SecretValues(const std::vector<std::string>& values) {
  for (const auto& value : values) {
    // The minimum length also keeps `load8` below inside the value.
    if (value.size() < kMinBytes) continue;
    if (std::find(values_.begin(), values_.end(), value) != values_.end()) continue;
    values_.push_back(value);
  }
  // `seen_` stays unallocated here, so `occurs_in` must return before indexing it.
  if (values_.empty()) return;
  seen_.assign((std::size_t{1} << kSeenBits) / 64, 0);
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const std::uint64_t head = load8(values_[i].data());
    heads_.push_back({head, i});
    const std::size_t slot = seen_slot(values_[i].data());
    seen_[slot / 64] |= std::uint64_t{1} << (slot % 64);
  }
  // Only the heads are sorted; `values_` keeps the given order, and `index` leads back to it.
  std::sort(heads_.begin(), heads_.end(),
            [](const Head& a, const Head& b) { return a.bytes < b.bytes; });
}

bool SecretValues::occurs_in(std::string_view text) const {
  if (values_.empty() || text.size() < kMinBytes) return false;
  const char* data = text.data();
  // The last start with a full 8-byte window: 10 bytes give 2. The size check above keeps this
  // from wrapping.
  const std::size_t last = text.size() - kMinBytes;
  for (std::size_t i = 0; i <= last; ++i) {
    const std::size_t slot = seen_slot(data + i);
    if ((seen_[slot / 64] & (std::uint64_t{1} << (slot % 64))) == 0) continue;
    const std::uint64_t window = load8(data + i);
    auto it =
        std::lower_bound(heads_.begin(), heads_.end(), window,
                         [](const Head& head, std::uint64_t key) { return head.bytes < key; });
    // Secrets sharing their first 8 bytes sit side by side, so each is tried in full.
    // `starts_with` also rejects one running past the text's end.
    for (; it != heads_.end() && it->bytes == window; ++it) {
      if (text.substr(i).starts_with(values_[it->index])) return true;
    }
  }
  return false;
}

}  // namespace quillmere
