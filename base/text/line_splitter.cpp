// The line splitter: a search that resumes where the last piece ended.
#include "base/text/line_splitter.hpp"

#include <cstring>
#include <utility>

namespace base {

bool LineSplitter::feed(std::string_view piece, const LineSink& sink) {
  if (overflowed_) return true;
  // Held bytes that were all searched are the start of one line: the piece finishes it or adds
  // to it, and the rest of the piece is cut where it lies, so most bytes are never copied.
  if (unsearched_from_ == pending_.size()) {
    const std::size_t end = piece.find('\n');
    if (end == std::string_view::npos) {
      if (max_line_ && pending_.size() + piece.size() > *max_line_) return overflow();
      pending_.append(piece);
      searched_ += piece.size();
      unsearched_from_ = pending_.size();
      return false;
    }
    if (!pending_.empty()) {
      if (max_line_ && pending_.size() + end > *max_line_) return overflow();
      pending_.append(piece.substr(0, end + 1));
      searched_ += end + 1;
      piece.remove_prefix(end + 1);
      const bool stopped = sink(pending_);
      pending_.clear();
      unsearched_from_ = 0;
      if (stopped) {
        pending_.assign(piece);
        return true;
      }
    }
    return feed_unheld(piece, sink);
  }
  pending_.append(piece);
  std::size_t line_start = 0;
  bool stopped = false;
  while (!stopped && unsearched_from_ < pending_.size()) {
    const char* from = pending_.data() + unsearched_from_;
    const std::size_t left = pending_.size() - unsearched_from_;
    const void* found = std::memchr(from, '\n', left);
    if (found == nullptr) {
      searched_ += left;
      unsearched_from_ = pending_.size();
      if (max_line_ && pending_.size() - line_start > *max_line_) return overflow();
      break;
    }
    const std::size_t end =
        static_cast<std::size_t>(static_cast<const char*>(found) - pending_.data()) + 1;
    if (max_line_ && end - 1 - line_start > *max_line_) return overflow();
    searched_ += end - unsearched_from_;
    unsearched_from_ = end;
    stopped = sink(std::string_view(pending_).substr(line_start, end - line_start));
    line_start = end;
  }
  // Unless the sink stopped, what stays after the last line end came with this piece, so moving
  // it keeps the work linear too.
  pending_.erase(0, line_start);
  unsearched_from_ -= line_start;
  return stopped;
}

bool LineSplitter::feed_unheld(std::string_view piece, const LineSink& sink) {
  for (;;) {
    const void* found = std::memchr(piece.data(), '\n', piece.size());
    if (found == nullptr) break;
    const std::size_t end =
        static_cast<std::size_t>(static_cast<const char*>(found) - piece.data()) + 1;
    if (max_line_ && end - 1 > *max_line_) return overflow();
    searched_ += end;
    const bool stopped = sink(piece.substr(0, end));
    piece.remove_prefix(end);
    if (stopped) {
      pending_.assign(piece);
      return true;
    }
  }
  if (max_line_ && piece.size() > *max_line_) return overflow();
  searched_ += piece.size();
  pending_.assign(piece);
  unsearched_from_ = pending_.size();
  return false;
}

bool LineSplitter::overflow() {
  overflowed_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  unsearched_from_ = 0;
  return true;
}

std::string LineSplitter::take_tail() {
  unsearched_from_ = 0;
  return std::exchange(pending_, std::string());
}

}  // namespace base
