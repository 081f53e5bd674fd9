#include "bus/bounds/bounds.hpp"

#include <gtest/gtest.h>

#include "base/json/json.hpp"

namespace quillmere {
namespace {

using base::Json;

TEST(BoundTail, KeepsShortTextsAndCutsLongOnesOnCharacterBoundaries) {
  EXPECT_EQ(bound_tail(""), (BoundedText{"", false}));
  const std::string exact(4096, 'a');
  EXPECT_EQ(bound_tail(exact), (BoundedText{exact, false}));

  const std::string longer = "b" + exact;
  EXPECT_EQ(bound_tail(longer), (BoundedText{exact, true}));

  // 4097 bytes where the cut at byte 1 falls inside a three-byte character: the kept text starts
  // after that character.
  const std::string euro = "\xE2\x82\xAC";  // U+20AC
  const std::string text = euro + std::string(4094, 'x');
  ASSERT_EQ(text.size(), 4097u);
  const auto kept = bound_tail(text);
  EXPECT_TRUE(kept.truncated);
  EXPECT_EQ(kept.text, std::string(4094, 'x'));
}

TEST(BoundHead, MovesTheCutBackToACharacterBoundary) {
  // 4097 bytes whose byte 4096 is the second byte of a two-byte character.
  const std::string text = std::string(4095, 'a') + "\xC3\xA9";
  const auto kept = bound_head(text);
  EXPECT_TRUE(kept.truncated);
  EXPECT_EQ(kept.text, std::string(4095, 'a'));
  EXPECT_EQ(bound_head("short"), (BoundedText{"short", false}));
}

TEST(SummarizeLine, CollapsesWhiteSpaceAndCountsCharacters) {
  EXPECT_EQ(summarize_line(" \t one\n\n  two \r\n"), (BoundedText{"one two", false}));
  EXPECT_EQ(summarize_line(" \t\n\xC2\xA0\xE3\x80\x80"), (BoundedText{"", false}));
  // Unicode white space separates words too: NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR.
  EXPECT_EQ(summarize_line("a\xC2\xA0"
                           "b\xE3\x80\x80"
                           "c\xE2\x80\xA8"
                           "d"),
            (BoundedText{"a b c d", false}));

  EXPECT_EQ(summarize_line(std::string(300, 'z')), (BoundedText{std::string(160, 'z'), true}));
  EXPECT_EQ(summarize_line(std::string(160, 'z')), (BoundedText{std::string(160, 'z'), false}));

  std::string two_byte;
  for (int i = 0; i < 160; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(summarize_line(two_byte), (BoundedText{two_byte, false}));
  EXPECT_EQ(summarize_line(two_byte + "\xC3\xA9").text, two_byte);

  // The 160th character of the joined line is a blank: it is kept and the flag is set.
  const std::string words = std::string(159, 'w') + "   next";
  EXPECT_EQ(summarize_line(words), (BoundedText{std::string(159, 'w') + " ", true}));
}

TEST(BoundFields, CutsTopLevelStringsAndMarksTheObject) {
  Json object = {{"text", std::string(5000, 'a')}, {"n", 3}};
  const Json bounded = bound_fields(object);
  ASSERT_EQ(bounded.size(), 3u);
  auto it = bounded.begin();
  EXPECT_EQ(it.key(), "text");
  EXPECT_EQ(it->get<std::string>().size(), 4096u);
  ++it;
  EXPECT_EQ(it.key(), "n");
  ++it;
  EXPECT_EQ(it.key(), "truncated");
  EXPECT_EQ(*it, true);

  const Json nested = {{"inner", {{"text", std::string(5000, 'a')}}},
                       {"list", Json::array({std::string(5000, 'b')})}};
  EXPECT_EQ(bound_fields(nested), nested);

  const Json flagged = {{"truncated", false}, {"text", std::string(5000, 'c')}};
  const Json out = bound_fields(flagged);
  EXPECT_EQ(out.begin().key(), "truncated");
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["text"].get<std::string>().size(), 4096u);
  EXPECT_EQ(out.size(), 2u);

  // Multi-byte character straddling byte 4096: the kept prefix ends before it.
  const Json straddle = {{"t", std::string(4095, 'x') + "\xE2\x82\xAC"}};
  EXPECT_EQ(bound_fields(straddle)["t"], std::string(4095, 'x'));

  EXPECT_EQ(bound_fields(Json("not an object")), Json("not an object"));
}

}  // namespace
}  // namespace quillmere
