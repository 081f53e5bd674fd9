#pragma once

// Keeping the head and the tail of an output stream whatever its length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// One output stream as a reader keeps it while it arrives: the first `head_limit` bytes and the
// last `tail_limit` bytes, with the count of the bytes between them, so memory stays bounded
// whatever a child prints. Readers of the stream's meaning see every line as it passes and never
// depend on what is kept here. `label` names who left bytes out in the marker between the two.
class BoundedCapture {
 public:
  static constexpr std::size_t kDefaultHeadBytes = std::size_t{4} << 20;
  static constexpr std::size_t kDefaultTailBytes = std::size_t{4} << 20;

  explicit BoundedCapture(std::string label, std::size_t head_limit = kDefaultHeadBytes,
                          std::size_t tail_limit = kDefaultTailBytes);

  void append(std::string_view bytes);

  // Every byte received so far, and those of them the capture no longer holds.
  std::uint64_t total_bytes() const { return total_; }
  std::uint64_t omitted_bytes() const;
  bool truncated() const { return omitted_bytes() != 0; }

  // All bytes when nothing was left out; else the head, a line naming the count left out, and
  // the tail, each cut on a character boundary. An over-long line keeps its end in the tail.
  std::string text() const;

  // The same text, the held bytes released as it is made: for the capture's last reader, so
  // that a long output is not held twice. The capture is empty afterwards.
  std::string take_text();

 private:
  std::string label_;
  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  // The bytes after the head, at most the tail limit of them: once full it is a ring whose oldest
  // byte is at `tail_start_`, so a long output is copied in once and never moved.
  std::string tail_;
  std::size_t tail_start_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace base
