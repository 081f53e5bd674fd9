/*
 * Checks a splitter that is fed text in arbitrary pieces and hands each complete line, its line
 * feed included, to a sink. Bytes after the last line feed stay held between feeds until a later
 * piece completes them or take_tail removes them. The sink's return value steers the loop: false
 * asks for the next line, true stops the feed and leaves the rest held. Further cases cover how
 * many bytes are searched and what happens when a line exceeds the bound.
 */
#include "base/text/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds all pieces to one splitter with a sink that never stops, then stores the unfinished rest
// in tail, which must not be null.
std::vector<std::string> split_pieces(const std::vector<std::string>& pieces, std::string* tail) {
  base::LineSplitter splitter;
  std::vector<std::string> lines;
  for (const std::string& piece : pieces) {
    splitter.feed(piece, [&](std::string_view line) {
      lines.emplace_back(line);
      return false;
    });
  }
  *tail = splitter.take_tail();
  return lines;
}

TEST(LineSplitter, LinesSpanPiecesAndTheTailStaysHeld) {
  // For example "ab", "c\nde\nf", "g\nh": the first line feed completes "abc\n", "de\n" lies
  // within one piece, "f" waits for "g\n", and "h" stays as the tail. The NUL case passes its
  // length, 9, since a plain literal would end at the NUL.
  const struct {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    std::string tail;
  } cases[] = {
      {{}, {}, ""},
      {{"", ""}, {}, ""},
      {{"one\ntwo\n"}, {"one\n", "two\n"}, ""},
      {{"on", "e\ntw", "o"}, {"one\n"}, "two"},
      {{"\n\n", "x"}, {"\n", "\n"}, "x"},
      {{"a", "b", "c\r\n", "d\n"}, {"abc\r\n", "d\n"}, ""},
      {{"ab", "c\nde\nf", "g\nh"}, {"abc\n", "de\n", "fg\n"}, "h"},
      {{std::string("nul\0byte\n", 9)}, {std::string("nul\0byte\n", 9)}, ""},
  };
  for (const auto& c : cases) {
    std::string tail;
    EXPECT_EQ(split_pieces(c.pieces, &tail), c.lines);
    EXPECT_EQ(tail, c.tail);
  }
}

TEST(LineSplitter, ASinkThatStopsLeavesTheRestForLater) {
  base::LineSplitter splitter;
  std::vector<std::string> lines;
  auto take_one = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  EXPECT_TRUE(splitter.feed("a\nb\nc", take_one));
  EXPECT_EQ(lines, std::vector<std::string>{"a\n"});
  // An empty piece adds nothing but resumes with the held bytes; the third call finds only "c",
  // has no line to give and so returns false.
  EXPECT_TRUE(splitter.feed("", take_one));
  EXPECT_EQ(lines.back(), "b\n");
  EXPECT_FALSE(splitter.feed("", take_one));
  EXPECT_TRUE(splitter.holds_bytes());
  EXPECT_EQ(splitter.take_tail(), "c");
  EXPECT_FALSE(splitter.holds_bytes());
}

// A line of many megabytes arriving in pipe-sized pieces: each byte is searched once, where a
// search from the start of the held bytes would search about 5 * 10^8 of them.
TEST(LineSplitter, ALongLineIsSearchedOnce) {
  base::LineSplitter splitter;
  const std::string piece(8192, 'x');
  const std::size_t pieces = 800;
  std::size_t lines = 0;
  auto count = [&](std::string_view line) {
    ++lines;
    EXPECT_EQ(line.size(), pieces * piece.size() + 1);
    return false;
  };
  for (std::size_t i = 0; i < pieces; ++i) splitter.feed(piece, count);
  splitter.feed("\nnext", count);
  EXPECT_EQ(lines, 1u);
  // 800 * 8192 = 6553600 bytes of the long line plus the 5 of "\nnext", each counted once.
  EXPECT_EQ(splitter.bytes_searched(), pieces * piece.size() + 5);
  EXPECT_EQ(splitter.take_tail(), "next");
}

// With a bound of 4 bytes: lines up to it pass (the line end not counted); a longer line, held
// tail or whole piece overflows, the lines before it still pass, and nothing after it does.
TEST(LineSplitter, ALineLongerThanTheBoundOverflowsIt) {
  const struct {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    bool overflowed;
  } cases[] = {
      {{"abcd\n", "ab", "cd", "\n"}, {"abcd\n", "abcd\n"}, false},
      {{"ab\nabcde\nx\n"}, {"ab\n"}, true},
      {{"abc", "de"}, {}, true},
      {{std::string(100000, 'x')}, {}, true},
      {{"a\n", "abcde", "\nb\n"}, {"a\n"}, true},
  };
  for (const auto& c : cases) {
    base::LineSplitter splitter(4);
    std::vector<std::string> lines;
    bool stopped = false;
    for (const std::string& piece : c.pieces) {
      // Each feed overwrites stopped, so the last row also shows that a feed after the overflow
      // still returns true.
      stopped = splitter.feed(piece, [&](std::string_view line) {
        lines.emplace_back(line);
        return false;
      });
    }
    EXPECT_EQ(lines, c.lines) << c.pieces.front();
    EXPECT_EQ(splitter.overflowed(), c.overflowed) << c.pieces.front();
    EXPECT_EQ(stopped, c.overflowed) << c.pieces.front();
    EXPECT_FALSE(splitter.holds_bytes()) << c.pieces.front();
  }
}

}  // namespace
