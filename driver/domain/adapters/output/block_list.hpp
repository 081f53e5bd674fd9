#pragma once

// A list that grows in blocks: what it holds never moves while it grows.

#include <cstddef>
#include <utility>
#include <vector>

namespace bridlewick {

// Items appended one at a time in blocks of `kBlock`, so a long turn's per-call timings are never
// copied to a larger buffer as they grow: each item is written once, and the memory touched is
// what the items need. Index access finds the block by division.
template <class T, std::size_t kBlock = 256>
class BlockList {
 public:
  std::size_t size() const { return size_; }

  T& push_back(T&& item) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back().reserve(kBlock);
    }
    ++size_;
    return blocks_.back().emplace_back(std::move(item));
  }

  T& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

 private:
  std::vector<std::vector<T>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace bridlewick
