/*
 * Checks that a note's text is trimmed, or refused when blank, and that the reason for an
 * undelivered note survives encoding to JSON and back and reads as a full sentence when displayed.
 */
#include "judge/note/note.hpp"

#include <gtest/gtest.h>

#include "judge/note/undelivered.hpp"

namespace vantorel {
namespace {

TEST(NoteTest, NormalizeTrimsTheTextAndRefusesBlanks) {
  auto blank = normalize_note("  \n", std::nullopt, NoteAddressee::worker);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "a note carries text a party can read; this one was blank");
  // Only the text is trimmed; the second argument keeps its outer blanks.
  auto trimmed = normalize_note("  fix the test  ", std::string(" c "), NoteAddressee::both);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(*trimmed, (Note{"fix the test", std::string(" c "), NoteAddressee::both}));
}

TEST(NoteTest, UndeliveredEncodesDecodesAndDisplays) {
  // The first value holds quotation marks, so encoding must escape them and decoding must restore
  // them.
  const Undelivered values[] = {
      {Undelivered::ConversationCompleted{"all \"done\""}},
      {Undelivered::MemberSettled{"x"}},
      {Undelivered::NoConversation{"none"}},
  };
  EXPECT_EQ(encode_undelivered(values[0]),
            R"({"conversation_completed":{"completion_reason":"all \"done\""}})");
  EXPECT_EQ(encode_undelivered(values[1]), R"({"member_settled":{"outcome":"x"}})");
  EXPECT_EQ(encode_undelivered(values[2]), R"({"no_conversation":{"reason":"none"}})");
  for (const Undelivered& value : values) {
    EXPECT_EQ(decode_undelivered(encode_undelivered(value)), value);
  }
  // Any other reason is an outcome of its own, a JSON lookalike with more after it included.
  for (std::string_view other : {"two words", "the inbox was dropped without being closed",
                                 R"({"member_settled":{"outcome":"x"}} more)",
                                 R"({"member_settled":{"outcome":1}})", R"({"other":{}})"}) {
    // Decoding has no failure result: text that is not exactly an encoded value, such as one with
    // a number for the outcome or an unknown key, is kept whole as the outcome.
    EXPECT_EQ(decode_undelivered(other),
              (Undelivered{Undelivered::MemberSettled{std::string(other)}}));
  }

  // Begins with a space because it follows the full stop of each sentence below.
  const std::string advice =
      " Relaunch the work, amend the task for a later dispatch, or record the note as a "
      "follow-up.";
  // Display shows the plain value, so the quotation marks appear without the backslashes of the
  // encoded form.
  EXPECT_EQ(display_undelivered(values[0]),
            "the note was not delivered: the conversation's supervisor already answered "
            "completion (all \"done\"), so nothing will read it." +
                advice);
  EXPECT_EQ(display_undelivered(values[1]),
            "the note was not delivered: the conversation had already ended (x), so nothing will "
            "read it." +
                advice);
  EXPECT_EQ(display_undelivered(Undelivered{Undelivered::NoConversation{
                "the conversation's note inbox was dropped before any turn opened"}}),
            "the note was not delivered: no conversation ever read this note channel (the "
            "conversation's note inbox was dropped before any turn opened)." +
                advice);
}

}  // namespace
}  // namespace vantorel
