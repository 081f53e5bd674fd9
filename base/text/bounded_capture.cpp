// The head-and-tail capture of one output stream.
#include "base/text/bounded_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text/utf8.hpp"

namespace base {
namespace {

bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The length of the text without a multi-byte character its end cuts short.
std::size_t complete_prefix_length(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && text.size() - start < 3 && is_continuation_byte(text[start - 1])) --start;
  if (start == 0) return text.size();
  --start;  // the byte that starts the last character
  const Utf8Step step = decode_utf8_at(text, start);
  const bool cut_short = !step.valid && start + step.length == text.size() &&
                         static_cast<unsigned char>(text[start]) >= 0xC2;
  return cut_short ? start : text.size();
}

// Below this a held part grows as strings do; most outputs stay this small.
constexpr std::size_t kSmallOutput = std::size_t{64} << 10;

}  // namespace

BoundedCapture::BoundedCapture(std::string label, std::size_t head_limit, std::size_t tail_limit)
    : label_(std::move(label)), head_limit_(head_limit), tail_limit_(tail_limit) {}

void BoundedCapture::append(std::string_view bytes) {
  total_ += bytes.size();
  if (head_.size() < head_limit_) {
    const std::size_t take = std::min(bytes.size(), head_limit_ - head_.size());
    // Once the head outgrows a small output it is sized for its bound, so that it is not copied
    // on its way there (only the bytes it holds are ever touched).
    if (head_.size() + take > head_.capacity() && head_.capacity() >= kSmallOutput) {
      head_.reserve(head_limit_);
    }
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  if (bytes.size() >= tail_limit_) {
    tail_.assign(bytes.substr(bytes.size() - tail_limit_));
    tail_start_ = 0;
    return;
  }
  if (tail_.size() < tail_limit_) {
    const std::size_t take = std::min(bytes.size(), tail_limit_ - tail_.size());
    if (tail_.size() + take > tail_.capacity() && tail_.capacity() >= kSmallOutput) {
      tail_.reserve(tail_limit_);
    }
    tail_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  // Full: the newest bytes take the place of the oldest.
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), tail_limit_ - tail_start_);
    std::copy_n(bytes.data(), take, tail_.data() + tail_start_);
    tail_start_ = (tail_start_ + take) % tail_limit_;
    bytes.remove_prefix(take);
  }
}

std::uint64_t BoundedCapture::omitted_bytes() const {
  return total_ - head_.size() - tail_.size();
}

std::string BoundedCapture::text() const {
  const std::uint64_t omitted = omitted_bytes();
  // Nothing left out: the ring never turned.
  if (omitted == 0) return head_ + tail_;
  std::string_view head(head_);
  std::string ordered;
  if (tail_start_ != 0) {
    ordered.reserve(tail_.size());
    ordered.append(std::string_view(tail_).substr(tail_start_));
    ordered.append(std::string_view(tail_).substr(0, tail_start_));
  }
  std::string_view tail = tail_start_ != 0 ? std::string_view(ordered) : std::string_view(tail_);
  // A cut may split one character on each side; its bytes count as left out.
  const std::size_t head_end = complete_prefix_length(head);
  std::size_t tail_start = 0;
  while (tail_start < tail.size() && tail_start < 3 && is_continuation_byte(tail[tail_start])) {
    ++tail_start;
  }
  std::string out;
  out.reserve(head_end + tail.size() + 96 + label_.size());
  out.append(head.substr(0, head_end));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += fmt::format("[{}: {} byte(s) of output left out here]\n", label_,
                     omitted + (head.size() - head_end) + tail_start);
  out.append(tail.substr(tail_start));
  return out;
}

std::string BoundedCapture::take_text() {
  std::string out;
  if (omitted_bytes() == 0) {
    out = std::move(head_);
    out.append(tail_);
  } else {
    // Turned in place, so the text is made without a second copy of the tail.
    std::rotate(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(tail_start_),
                tail_.end());
    tail_start_ = 0;
    out = text();
  }
  head_ = std::string();
  tail_ = std::string();
  tail_start_ = 0;
  total_ = 0;
  return out;
}

}  // namespace base
