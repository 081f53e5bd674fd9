/*
 * Checks that a byte offset into a text becomes a line and column, both counted from 1, and how
 * such a position is worded in a message.
 */
#include "base/text/text_position.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TextPositionTest, CountsLinesAndCharactersUpToTheOffset) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    base::SourcePos want;
  };
  const Case cases[] = {
      {"", 0, {1, 1}},
      {"abc", 1, {1, 2}},
      {"ab\ncd", 3, {2, 1}},
      {"ab\ncd", 4, {2, 2}},
      {"ab\n", 3, {2, 1}},
      {"\xC3\xA9x", 2, {1, 2}},  // two bytes, one character
      {"ab", 99, {1, 3}},        // past the end is the end
  };
  for (const Case& c : cases) {
    const base::SourcePos got = base::source_pos_at(c.text, c.offset);
    EXPECT_EQ(got, c.want) << c.text << " @" << c.offset << ": " << got.line << ":" << got.column;
  }
  EXPECT_EQ(base::message_at("expected value", {2, 5}), "expected value at line 2 column 5");
}

}  // namespace
