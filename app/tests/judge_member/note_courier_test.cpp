// The note courier: notes carried from the member's queue into the conversation, what each
// became published, their offers answered, and the courier ending once the member's queue closes
// even when the conversation never answers.
#include "app/judge_member/note_courier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "app/testing/test_files.hpp"
#include "app/tests/harness/harness_test_support.hpp"
#include "base/fs/file_lock.hpp"
#include "base/json/json.hpp"
#include "bus/spool/spool_files.hpp"
#include "bus/tests/bus_test_support.hpp"

namespace tessaloom {
namespace {

using bus_test::eventually;
using vantorel::Undelivered;

// The note outcome events published so far, as compact JSON payloads.
std::vector<std::string> note_outcomes(const testing::CapturedEvents& events) {
  std::vector<std::string> out;
  for (const auto& envelope : events.envelopes()) {
    if (envelope["kind"] == "turn-interrupted") out.push_back(envelope["payload"].dump());
  }
  return out;
}

class NoteCourierTest : public ::testing::Test {
 protected:
  std::filesystem::path member_dir() const { return tmp_.path() / "members" / "judge"; }
  std::filesystem::path notes() const { return member_dir() / "notes"; }

  void offer(std::string_view id, std::string_view text) const {
    const auto staging = notes() / (std::string(id) + ".offer.staging");
    testing::write_file(staging,
                        R"({"schema_version":1,"schema":"agent.note@1","message":["worker",")" +
                            std::string(text) + "\"]}");
    std::filesystem::rename(staging, quillmere::spool_file(notes(), id, quillmere::kOfferSuffix));
  }
  base::Json answer(std::string_view id) const {
    const auto path = quillmere::spool_file(notes(), id, quillmere::kAnswerSuffix);
    if (!eventually([&] { return std::filesystem::exists(path); })) return "no answer";
    return base::Json::parse(testing::read_file(path))["answer"];
  }
  std::string closed_reason() const {
    return base::Json::parse(testing::read_file(notes() / "closed.json"))["reason"];
  }

  // Starts the courier over a freshly bound spool; the courier thread raises `ended_` on its way
  // out, and waits for `gate_` before it begins when the test holds the gate shut.
  NoteCourier start() {
    auto spool = bind_notes_spool(member_dir(), queue_);
    EXPECT_TRUE(spool);
    ThreadStarter starter = [this](std::function<void()> body) {
      return std::thread([this, body = std::move(body)] {
        while (!gate_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        body();
        ended_.store(true);
      });
    };
    auto courier = NoteCourier::start(
        CourierContext{events_.emitter, queue_, conversation_, notes_taken_, tracker_},
        std::move(*spool), starter);
    EXPECT_TRUE(courier) << courier.error();
    return std::move(*courier);
  }
  std::pair<std::uint64_t, std::uint64_t> tracker() const {
    std::lock_guard lock(tracker_->mutex);
    return {tracker_->in_flight, tracker_->delivered};
  }

  testing::TempDir tmp_;
  testing::CapturedEvents events_;
  vantorel::NoteInbox queue_;
  vantorel::NoteInbox conversation_;
  std::shared_ptr<std::atomic<std::uint64_t>> notes_taken_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<NoteDeliveryTracker> tracker_ = std::make_shared<NoteDeliveryTracker>();
  std::atomic<bool> gate_{true};
  std::atomic<bool> ended_{false};
};

TEST_F(NoteCourierTest, DeliversANoteIntoTheConversationAndAnswersItsOffer) {
  auto courier = start();
  EXPECT_EQ(courier.spool_dir(), notes());
  offer("a", "héllo");
  // The conversation takes the note between turns.
  std::optional<vantorel::TakenNote> taken_note;
  ASSERT_TRUE(eventually([&] {
    taken_note = conversation_.take_note();
    return taken_note.has_value();
  }));
  EXPECT_EQ(taken_note->note().text, "héllo");
  // The courier counts the note once it sits in the conversation's inbox, so the count may come
  // a moment after the conversation could take it.
  EXPECT_TRUE(eventually([&] { return notes_taken_->load() == 1u; }));
  EXPECT_EQ(tracker(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
  vantorel::acknowledge_note(*taken_note, {vantorel::NoteDisposition::Queued{}});

  EXPECT_EQ(answer("a"), base::Json::parse(R"({"disposition":"queued"})"));
  ASSERT_TRUE(eventually([&] { return !note_outcomes(events_).empty(); }));
  // Bytes, not characters: "é" is two.
  EXPECT_EQ(note_outcomes(events_),
            std::vector<std::string>{R"({"member":"m","delivered":true,"input_bytes":6})"});
  EXPECT_EQ(tracker(), std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
  EXPECT_FALSE(ended_.load());
}

TEST_F(NoteCourierTest, ANoteAfterCompletionClosesTheQueueAndEveryLaterOffer) {
  const Undelivered completed{Undelivered::ConversationCompleted{"the tests pass"}};
  conversation_.close_note_inbox(vantorel::encode_undelivered(completed));
  auto courier = start();
  offer("a", "too late");

  EXPECT_EQ(answer("a")["closed"]["reason"], vantorel::encode_undelivered(completed));
  ASSERT_TRUE(eventually([&] { return ended_.load(); }));
  EXPECT_EQ(closed_reason(), vantorel::encode_undelivered(completed));
  const base::Json expected = {{"member", "m"},
                               {"delivered", false},
                               {"input_bytes", 8},
                               {"reason", vantorel::display_undelivered(completed)}};
  EXPECT_EQ(note_outcomes(events_), std::vector<std::string>{expected.dump()});
  EXPECT_EQ(tracker(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));

  // The receiver has stopped; the spool stays closed for whoever offers next.
  offer("b", "later still");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(std::filesystem::exists(notes() / "b.offer.json"));
}

TEST_F(NoteCourierTest, SettlingPublishesEachQueuedNoteAndAnswersItsOffer) {
  gate_.store(false);  // the courier has not begun, so both notes stay queued
  auto courier = start();
  offer("a", "one");
  offer("b", "two!");
  // The receiver handles ids in order, so once "c" is refused both notes are in the queue.
  offer("c", "");
  EXPECT_TRUE(answer("c").contains("refused"));
  const Undelivered settled{Undelivered::MemberSettled{"the member was condemned"}};
  courier.settle_queued_notes(settled);
  gate_.store(true);

  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(answer(id)["closed"]["reason"], vantorel::encode_undelivered(settled)) << id;
  }
  EXPECT_EQ(closed_reason(), vantorel::encode_undelivered(settled));
  const auto reason = vantorel::display_undelivered(settled);
  EXPECT_EQ(
      note_outcomes(events_),
      (std::vector<std::string>{
          base::Json{{"member", "m"}, {"delivered", false}, {"input_bytes", 3}, {"reason", reason}}
              .dump(),
          base::Json{{"member", "m"}, {"delivered", false}, {"input_bytes", 4}, {"reason", reason}}
              .dump()}));
  EXPECT_TRUE(eventually([&] { return ended_.load(); }));
  EXPECT_EQ(notes_taken_->load(), 0u);
}

// A condemned conversation never reads its inbox again: settling the member's queue must still
// end the courier, which has been waiting on that delivery.
TEST_F(NoteCourierTest, SettlingEndsACourierWaitingOnAConversationThatNeverAnswers) {
  auto courier = start();
  offer("a", "unread");
  ASSERT_TRUE(eventually([&] { return tracker().first == 1; }));
  const Undelivered settled{Undelivered::MemberSettled{"the member was condemned"}};
  courier.settle_queued_notes(settled);

  ASSERT_TRUE(eventually([&] { return ended_.load(); }));
  EXPECT_EQ(answer("a")["closed"]["reason"], vantorel::encode_undelivered(settled));
  EXPECT_EQ(tracker(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  const base::Json expected = {{"member", "m"},
                               {"delivered", false},
                               {"input_bytes", 6},
                               {"reason", vantorel::display_undelivered(settled)}};
  EXPECT_EQ(note_outcomes(events_), std::vector<std::string>{expected.dump()});
}

TEST_F(NoteCourierTest, DroppingTheHandleClosesTheQueueAndEndsTheCourier) {
  {
    auto courier = start();
    offer("a", "kept");
    ASSERT_TRUE(eventually([&] { return tracker().first == 1; }));
  }
  EXPECT_TRUE(ended_.load());
  EXPECT_EQ(queue_.closed_reason(), std::string(vantorel::kInboxDroppedText));
  EXPECT_EQ(answer("a")["closed"]["reason"], vantorel::kInboxDroppedText);
}

TEST_F(NoteCourierTest, AThreadThatCannotStartReleasesTheSpoolAndTheQueue) {
  auto spool = bind_notes_spool(member_dir(), queue_);
  ASSERT_TRUE(spool);
  ThreadStarter refuse = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  auto courier = NoteCourier::start(
      CourierContext{events_.emitter, queue_, conversation_, notes_taken_, tracker_},
      std::move(*spool), refuse);
  ASSERT_FALSE(courier);
  EXPECT_EQ(courier.error(), std::generic_category().message(EAGAIN));
  EXPECT_TRUE(base::FileLock::try_lock_path(notes() / "receiver.lock").has_value());
  EXPECT_EQ(queue_.closed_reason(), std::string(vantorel::kInboxDroppedText));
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
