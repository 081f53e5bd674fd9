#pragma once

// Cutting a byte stream into lines as its pieces arrive.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// Receives one completed line (its '\n' included); true asks the splitter to stop handing out
// lines.
using LineSink = std::function<bool(std::string_view line)>;

// Holds the unterminated tail of a stream between pieces. Every byte is searched for a line end
// once, however long a line grows across pieces, so splitting costs time linear in the stream.
class LineSplitter {
 public:
  // Appends `piece` and hands every line it completed to `sink`, in order. Once the sink asks to
  // stop, the rest stays held for the next call; answers whether it stopped.
  bool feed(std::string_view piece, const LineSink& sink);

  // Takes out what is held after the last line end (the stream's unterminated last line).
  std::string take_tail();

  bool holds_bytes() const { return !pending_.empty(); }

  // How many bytes were searched for a line end so far: the stream's length, never more.
  std::size_t bytes_searched() const { return searched_; }

 private:
  std::string pending_;
  std::size_t unsearched_from_ = 0;  // bytes of `pending_` before this hold no line end
  std::size_t searched_ = 0;
};

}  // namespace base
