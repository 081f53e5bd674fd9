// The note courier: notes handed to the conversation's inbox as they come, so that notes offered
// together wait there together; what became of each published while the member runs, and
// answered to its offerer always.
#include "app/judge_member/note_courier.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <map>

#include "app/tests/harness/harness_test_support.hpp"
#include "base/fs/wakeup_event.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

using vantorel::NoteReply;
using vantorel::Undelivered;

// The note outcome events published so far, as compact JSON payloads.
std::vector<std::string> note_outcomes(const testing::CapturedEvents& events) {
  std::vector<std::string> out;
  for (const auto& envelope : events.envelopes()) {
    if (envelope["kind"] == "turn-interrupted") out.push_back(envelope["payload"].dump());
  }
  return out;
}

std::string outcome(std::uint64_t input_bytes, const std::optional<Undelivered>& not_delivered) {
  base::Json payload = {
      {"member", "m"}, {"delivered", !not_delivered.has_value()}, {"input_bytes", input_bytes}};
  if (not_delivered) payload["reason"] = vantorel::display_undelivered(*not_delivered);
  return payload.dump();
}

// Whether the bell was rung since it was last looked at.
bool rung(const base::WakeupEvent& bell) {
  pollfd look{bell.fd(), POLLIN, 0};
  const bool readable = ::poll(&look, 1, 0) == 1;
  bell.drain();
  return readable;
}

class NoteCourierTest : public ::testing::Test {
 protected:
  // Hands a note to the worker over; its answer lands in `answers_` under its text.
  void hand_over(const std::string& text) {
    courier_.hand_over(vantorel::Note{text}, vantorel::NoteReplySink([this, text](NoteReply r) {
                         answers_.insert_or_assign(text, std::move(r));
                       }));
  }

  testing::CapturedEvents events_;
  std::shared_ptr<const base::WakeupEvent> bell_ =
      std::make_shared<const base::WakeupEvent>(*base::WakeupEvent::open());
  NoteCourier courier_{events_.emitter, bell_};
  std::map<std::string, NoteReply> answers_;
};

TEST_F(NoteCourierTest, NotesWaitTogetherInTheConversationAndEachFateIsPublished) {
  hand_over("héllo");
  hand_over("two");
  hand_over("three");
  // Nothing waits on anything: all three are there for the turn that takes notes next.
  auto inbox = courier_.conversation_inbox();
  std::vector<vantorel::TakenNote> taken;
  while (auto note = inbox.take_note()) taken.push_back(std::move(*note));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(courier_.notes_taken()->load(), 3u);
  EXPECT_TRUE(rung(*bell_));
  EXPECT_TRUE(answers_.empty());
  EXPECT_EQ(courier_.delivered(), 0u);

  vantorel::acknowledge_note(taken[0], {vantorel::NoteDisposition::Queued{}});
  vantorel::acknowledge_note(taken[1], {vantorel::NoteDisposition::Queued{}});
  // Counted as the conversation answers, so a turn starting next sees the count.
  EXPECT_EQ(courier_.delivered(), 2u);
  EXPECT_EQ(answers_.at("héllo"), NoteReply::delivered({vantorel::NoteDisposition::Queued{}}));
  // Bytes, not characters: "é" is two.
  EXPECT_EQ(note_outcomes(events_),
            (std::vector<std::string>{outcome(6, std::nullopt), outcome(3, std::nullopt)}));

  // The member settles: the note the conversation held unanswered is answered with its end, and
  // nothing after that is published, while every offer still gets its answer.
  const Undelivered settled{Undelivered::MemberSettled{"the member was condemned"}};
  courier_.settle(settled);
  EXPECT_EQ(answers_.at("three"), NoteReply::not_delivered(vantorel::encode_undelivered(settled)));
  hand_over("too late");
  EXPECT_EQ(answers_.at("too late"),
            NoteReply::not_delivered(vantorel::encode_undelivered(settled)));
  EXPECT_EQ(note_outcomes(events_),
            (std::vector<std::string>{outcome(6, std::nullopt), outcome(3, std::nullopt),
                                      outcome(5, settled)}));
  EXPECT_EQ(courier_.notes_taken()->load(), 3u);
}

TEST_F(NoteCourierTest, AConversationThatEndedAnswersANoteAtOnce) {
  const Undelivered completed{Undelivered::ConversationCompleted{"the tests pass"}};
  courier_.conversation_inbox().close_note_inbox(vantorel::encode_undelivered(completed));
  hand_over("too late");
  EXPECT_EQ(answers_.at("too late"),
            NoteReply::not_delivered(vantorel::encode_undelivered(completed)));
  EXPECT_EQ(note_outcomes(events_), std::vector<std::string>{outcome(8, completed)});
  // Not handed over, so no hold is woken for it.
  EXPECT_EQ(courier_.notes_taken()->load(), 0u);
  EXPECT_FALSE(rung(*bell_));
}

// A member whose end is published already retires its courier: what it still held is answered,
// and nothing is published.
TEST_F(NoteCourierTest, RetiringAnswersWithoutPublishing) {
  hand_over("unread");
  const Undelivered ended{Undelivered::MemberSettled{"the member ended"}};
  courier_.retire(ended);
  EXPECT_EQ(answers_.at("unread"), NoteReply::not_delivered(vantorel::encode_undelivered(ended)));
  EXPECT_TRUE(note_outcomes(events_).empty());
}

TEST(NoteOutcome, AnEmitterWithoutAMemberLabelPublishesAnEmptyMember) {
  testing::CapturedEvents events;
  EventEmitter unlabelled = events.emitter;
  unlabelled.labels.member.reset();
  emit_note_outcome(unlabelled, 0, std::nullopt);
  EXPECT_EQ(events.payload("turn-interrupted").dump(),
            R"({"member":"","delivered":true,"input_bytes":0})");
}

}  // namespace
}  // namespace tessaloom
