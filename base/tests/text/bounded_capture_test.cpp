#include "base/text/bounded_capture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// The capture's text; taking it gives the same text and leaves the capture empty.
std::string captured(std::size_t head, std::size_t tail, std::initializer_list<std::string> parts) {
  BoundedCapture capture("reader", head, tail);
  for (const std::string& part : parts) capture.append(part);
  std::string text = capture.text();
  EXPECT_EQ(capture.take_text(), text);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(capture.total_bytes(), 0u);
  return text;
}

TEST(BoundedCapture, KeepsEverythingUpToItsBound) {
  BoundedCapture capture("reader", 4, 4);
  for (std::string_view part : {"ab", "cdef", "gh"}) capture.append(part);
  EXPECT_EQ(capture.text(), "abcdefgh");
  EXPECT_FALSE(capture.truncated());
  EXPECT_EQ(capture.total_bytes(), 8u);
}

TEST(BoundedCapture, PastItsBoundKeepsHeadAndTailAndCountsWhatIsLeftOut) {
  const struct {
    std::initializer_list<std::string> parts;
    std::string text;
  } cases[] = {
      // whole lines at both ends
      {{"one\n", "two\n", "three\n", "four\n", "five\n"},
       "one\ntwo\n[reader: 6 byte(s) of output left out here]\nfour\nfive\n"},
      // one line longer than the whole bound keeps its start and its end
      {{std::string("{") + std::string(100, 'x') + "\"result\":\"end\"}"},
       "{xxxxxxx\n[reader: 98 byte(s) of output left out here]\nlt\":\"end\"}"},
      // a tail trimmed over many small appends still ends with the last bytes
      {{"aaaaaaaa", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
        "n",        "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"},
       "aaaaaaaa\n[reader: 15 byte(s) of output left out here]\nqrstuvwxyz"},
      // pieces that wrap round the end of the kept tail, more than once
      {{"aaaaaaaa", "0123456", "789abcd", "efghijk", "lmnopqr"},
       "aaaaaaaa\n[reader: 18 byte(s) of output left out here]\nijklmnopqr"},
  };
  for (const auto& c : cases) EXPECT_EQ(captured(8, 10, c.parts), c.text);
  // The cut cannot split a character: the head ends before "é" (2 bytes), the tail starts after
  // the cut one; those bytes count as left out.
  EXPECT_EQ(captured(3, 3, {"ab\xC3\xA9", "zz", "\xC3\xA9xy"}),
            "ab\n[reader: 6 byte(s) of output left out here]\nxy");
}

}  // namespace
}  // namespace base
