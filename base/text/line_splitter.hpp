#pragma once

// Cutting a byte stream into lines as its pieces arrive.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Receives one completed line (its '\n' included); true asks the splitter to stop handing out
// lines.
using LineSink = std::function<bool(std::string_view line)>;

// Holds the unterminated tail of a stream between pieces. Every byte is searched for a line end
// once, however long a line grows across pieces, so splitting costs time linear in the stream.
// With a line bound, what it holds never grows past the bound (and one piece): a line longer
// than the bound, its '\n' not counted, overflows the splitter instead of reaching the sink.
class LineSplitter {
 public:
  LineSplitter() = default;
  explicit LineSplitter(std::optional<std::size_t> max_line) : max_line_(max_line) {}

  void set_max_line(std::optional<std::size_t> max_line) { max_line_ = max_line; }

  // Appends `piece` and hands every line it completed to `sink`, in order. Once the sink asks to
  // stop, the rest stays held for the next call; answers whether it stopped. An overflow drops
  // what is held and answers true, now and for every later piece, which is dropped too.
  bool feed(std::string_view piece, const LineSink& sink);

  // A line passed the bound; the stream cannot be split any further.
  bool overflowed() const { return overflowed_; }

  // Takes out what is held after the last line end (the stream's unterminated last line).
  std::string take_tail();

  bool holds_bytes() const { return !pending_.empty(); }

  // How many bytes were searched for a line end so far: the stream's length, never more.
  std::size_t bytes_searched() const { return searched_; }

 private:
  // Cuts a piece while nothing is held.
  bool feed_unheld(std::string_view piece, const LineSink& sink);
  bool overflow();

  std::optional<std::size_t> max_line_;
  bool overflowed_ = false;
  std::string pending_;
  std::size_t unsearched_from_ = 0;  // bytes of `pending_` before this hold no line end
  std::size_t searched_ = 0;
};

}  // namespace base
