/*
 * Checks that a note put into an inbox gets exactly one reply. A note is submitted with a reply
 * callback, taken by a reader and then acknowledged, let go, or answered by a close, and the tests
 * follow each of these ways out. The first close fixes the reason, which goes to waiting notes,
 * notes already taken, listeners and later submitters alike. One test runs all of this at once
 * from many threads and counts the replies.
 */
#include "judge/note/note_inbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/testing/eventually.hpp"
#include "judge/note/undelivered.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Note note(std::string text, NoteAddressee addressee = NoteAddressee::worker) {
  return Note{std::move(text), std::nullopt, addressee};
}

// Collects the replies a test's notes receive, in arrival order.
struct Replies {
  // A reply arrives on whichever thread acknowledges or closes, so the list is guarded while it
  // grows. The tests read it without the lock, on the same thread that caused the replies.
  std::mutex mutex;
  std::vector<std::pair<std::string, NoteReply>> got;

  auto sink(std::string name) {
    // The callback keeps a pointer to this object and its own copy of the name, so each note must
    // have been answered before the `Replies` is destroyed.
    return [this, name](NoteReply reply) {
      std::lock_guard lock(mutex);
      got.emplace_back(name, std::move(reply));
    };
  }
};

NoteReply not_delivered(std::string_view reason) {
  return NoteReply::not_delivered(std::string(reason));
}

TEST(NoteInboxTest, NotesAreTakenInOrderAndAcknowledgedOnce) {
  NoteInbox inbox;
  Replies replies;
  ASSERT_TRUE(inbox.submit_note(note("first"), replies.sink("first")));
  ASSERT_TRUE(inbox.submit_note(note("second"), replies.sink("second")));

  auto first = inbox.take_note();
  auto second = inbox.take_note();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->note().text, "first");
  EXPECT_EQ(second->note().text, "second");
  EXPECT_LT(first->id(), second->id());
  EXPECT_FALSE(inbox.take_note());

  // The second note is acknowledged first and then once more. The repeat is ignored, so its reply
  // stays the interrupted one.
  const NoteDisposition interrupted{NoteDisposition::Interrupted{NoteParty::supervisor}};
  acknowledge_note(*second, interrupted);
  acknowledge_note(*second, NoteDisposition{});
  acknowledge_note(*first, NoteDisposition{NoteDisposition::JudgedWith{"all done"}});
  EXPECT_TRUE(second->acknowledged());

  ASSERT_EQ(replies.got.size(), 2u);
  EXPECT_EQ(replies.got[0], (std::pair{std::string("second"), NoteReply::delivered(interrupted)}));
  EXPECT_EQ(replies.got[1].second,
            NoteReply::delivered(NoteDisposition{NoteDisposition::JudgedWith{"all done"}}));
  // The list follows the order of acknowledgement, not of submission, so `second` comes first.
  auto delivered = inbox.delivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].first.text, "second");
  EXPECT_EQ(delivered[1].first.text, "first");

  // Acknowledged notes are not answered again by a close.
  first.reset();
  second.reset();
  inbox.close_note_inbox("closed");
  EXPECT_EQ(replies.got.size(), 2u);
}

TEST(NoteInboxTest, TheFirstCloseAnswersEverythingAndRefusesLaterNotes) {
  NoteInbox inbox;
  Replies replies;
  std::vector<std::string> heard;
  inbox.on_close([&](const std::string& reason) { heard.push_back("a:" + reason); });
  inbox.on_close([&](const std::string& reason) { heard.push_back("b:" + reason); });
  ASSERT_TRUE(inbox.submit_note(note("taken"), replies.sink("taken")));
  ASSERT_TRUE(inbox.submit_note(note("p1"), replies.sink("p1")));
  ASSERT_TRUE(inbox.submit_note(note("p2"), replies.sink("p2")));
  // Takes the oldest note, which leaves `p1` and `p2` waiting when the close comes.
  auto taken = inbox.take_note();
  ASSERT_TRUE(taken);

  inbox.close_note_inbox("first reason");
  inbox.close_note_inbox("second reason");
  EXPECT_EQ(inbox.closed_reason(), "first reason");
  EXPECT_EQ(heard, (std::vector<std::string>{"a:first reason", "b:first reason"}));
  ASSERT_EQ(replies.got.size(), 3u);
  // Waiting notes are answered first, in order, and the one in a reader's hands last, though it
  // was submitted before them.
  EXPECT_EQ(replies.got[0], (std::pair{std::string("p1"), not_delivered("first reason")}));
  EXPECT_EQ(replies.got[1], (std::pair{std::string("p2"), not_delivered("first reason")}));
  EXPECT_EQ(replies.got[2], (std::pair{std::string("taken"), not_delivered("first reason")}));

  // The note in flight was answered by the close: acknowledging it sends nothing more.
  acknowledge_note(*taken, NoteDisposition{});
  taken.reset();
  EXPECT_EQ(replies.got.size(), 3u);

  // A later note is refused at once, with the first reason, and answered the same way.
  auto refused = inbox.submit_note(note("late"), replies.sink("late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "first reason");
  EXPECT_EQ(replies.got.back(), (std::pair{std::string("late"), not_delivered("first reason")}));
  // On a closed inbox this returns the refusal instead of blocking for a reader that will not
  // come.
  EXPECT_EQ(inbox.deliver_and_wait(note("later")), not_delivered("first reason"));

  // A listener registered after the close hears the reason at once.
  inbox.on_close([&](const std::string& reason) { heard.push_back("c:" + reason); });
  EXPECT_EQ(heard.back(), "c:first reason");
}

TEST(NoteInboxTest, ATakenNoteLetGoIsAnsweredOnceAndACloseDoesNotAnswerItAgain) {
  NoteInbox inbox;
  Replies replies;
  ASSERT_TRUE(inbox.submit_note(note("dropped"), replies.sink("dropped")));
  // Resetting the result destroys the taken note without an acknowledgement, and that destruction
  // sends the reply.
  inbox.take_note().reset();
  ASSERT_EQ(replies.got.size(), 1u);
  EXPECT_EQ(replies.got[0].second, not_delivered(kLetGoUnansweredText));
  inbox.close_note_inbox("closed");
  EXPECT_EQ(replies.got.size(), 1u);

  // A reply callback dropped without being called answers the same way.
  std::optional<NoteReply> answered;
  {
    // The sink is not called; the end of the scope destroys it, and that triggers the answer.
    // `answered` is declared outside so that it outlives the sink.
    NoteReplySink sink([&](NoteReply reply) { answered = std::move(reply); });
  }
  EXPECT_EQ(answered, not_delivered(kLetGoUnansweredText));
}

TEST(NoteInboxTest, WaitForNoteTimesOutWhenOpenAndReturnsAtOnceWhenClosed) {
  NoteInbox inbox;
  auto start = Clock::now();
  EXPECT_FALSE(inbox.wait_for_note(start + 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);

  // The delay makes it likely that the main thread is already waiting when the note arrives. A
  // note that came earlier would be taken just the same.
  std::thread submitter([&] {
    std::this_thread::sleep_for(10ms);
    (void)inbox.submit_note(note("arrives"), [](NoteReply) {});
  });
  auto taken = inbox.wait_for_note(Clock::now() + base::testing::kHangBound);
  // The join comes before the assertion, which returns from the test on failure: destroying a
  // thread that is still joinable ends the program.
  submitter.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->note().text, "arrives");

  inbox.close_note_inbox("gone");
  // An hour's deadline: only waiting it out would pass the bound.
  start = Clock::now();
  EXPECT_FALSE(inbox.wait_for_note(start + 1h));
  EXPECT_LT(Clock::now() - start, base::testing::kHangBound);
}

TEST(NoteInboxTest, DroppingTheGuardClosesAndSettlingNamesTheStage) {
  NoteInbox inbox;
  {
    NoteInboxGuard guard(inbox);
    // A move must leave the inbox open. It closes when the scope ends and the guards are
    // destroyed.
    NoteInboxGuard moved(std::move(guard));
    EXPECT_FALSE(inbox.closed_reason());
  }
  EXPECT_EQ(inbox.closed_reason(), std::string(kInboxDroppedText));

  NoteInbox before_any_turn;
  // The flag picks the stage: false gives a no-conversation reason, true a settled-member one,
  // both in encoded form.
  settle_inbox_on_drop(before_any_turn, false);
  EXPECT_EQ(before_any_turn.closed_reason(),
            encode_undelivered(Undelivered{Undelivered::NoConversation{
                "the conversation's note inbox was dropped before any turn opened"}}));
  NoteInbox after_loop;
  settle_inbox_on_drop(after_loop, true);
  EXPECT_EQ(after_loop.closed_reason(),
            "{\"member_settled\":{\"outcome\":\"the conversation's note inbox was dropped\"}}");

  // After a regular close neither changes the reason.
  NoteInbox closed;
  closed.close_note_inbox("regular");
  settle_inbox_on_drop(closed, true);
  { NoteInboxGuard guard(closed); }
  EXPECT_EQ(closed.closed_reason(), "regular");
}

TEST(NoteInboxTest, ACallbackMayUseTheInboxAgain) {
  NoteInbox inbox;
  std::optional<std::string> reason_seen;
  // Reading the inbox from inside a callback would deadlock if callbacks ran under a plain lock
  // held by the close. The reply callback below submits again and is refused, because the inbox
  // already counts as closed when the replies go out.
  inbox.on_close([&](const std::string&) { reason_seen = inbox.closed_reason(); });
  std::atomic<bool> resubmitted_refused = false;
  ASSERT_TRUE(inbox.submit_note(note("x"), [&](NoteReply) {
    resubmitted_refused = !inbox.submit_note(note("y"), [](NoteReply) {});
  }));
  inbox.close_note_inbox("done");
  EXPECT_EQ(reason_seen, "done");
  EXPECT_TRUE(resubmitted_refused);
}

// Submitters, blocking deliverers, readers that acknowledge or let go, listeners and two closers
// all at once: every note is answered exactly once, and every listener hears the close once.
TEST(NoteInboxTest, EveryNoteIsAnsweredExactlyOnceUnderConcurrency) {
  // Both closers sleep 200 microseconds times the round, so the close is due anywhere from the
  // start to about 1.4 ms in and meets the other threads at different stages.
  for (int round = 0; round < 8; ++round) {
    NoteInbox inbox;
    constexpr int kSubmitters = 4;
    constexpr int kPerSubmitter = 100;
    constexpr int kDeliverers = 3;
    constexpr int kListeners = 3;
    auto answers = std::make_unique<std::atomic<int>[]>(kSubmitters * kPerSubmitter);
    std::atomic<int> delivered_answers = 0;
    std::atomic<int> listener_calls = 0;
    std::atomic<bool> stop_readers = false;

    std::vector<std::thread> threads;
    for (int s = 0; s < kSubmitters; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kPerSubmitter; ++i) {
          // Gives each note its own counter: submitter 2 with note 5 uses slot 205. `s` is
          // captured by value because the loop changes it while the threads run.
          const int slot = s * kPerSubmitter + i;
          (void)inbox.submit_note(note(std::to_string(slot)),
                                  [&answers, slot](NoteReply) { answers[slot]++; });
        }
      });
    }
    for (int d = 0; d < kDeliverers; ++d) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          (void)inbox.deliver_and_wait(note("blocking"));
          delivered_answers++;
        }
      });
    }
    for (int l = 0; l < kListeners; ++l) {
      // A listener may register before or after the close; it must be called once either way.
      threads.emplace_back([&] { inbox.on_close([&](const std::string&) { listener_calls++; }); });
    }
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&, r] {
        int n = 0;
        while (!stop_readers) {
          // Reader 0 polls and the others wait at most 1 ms, so each comes back to check
          // `stop_readers`.
          auto taken = r == 0 ? inbox.take_note() : inbox.wait_for_note(Clock::now() + 1ms);
          if (!taken) continue;
          if (++n % 3 != 0) acknowledge_note(*taken, NoteDisposition{});
          // Every third note is let go unanswered by its reader.
        }
      });
    }
    threads.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      inbox.close_note_inbox("closer one");
    });
    threads.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      inbox.close_note_inbox("closer two");
    });

    // Readers stop only once the inbox is closed, so no deliverer waits forever.
    while (!inbox.closed_reason()) std::this_thread::sleep_for(100us);
    stop_readers = true;
    // Once every thread is joined, no reply can still be on its way from one of them, so the
    // counts below are final.
    for (std::thread& thread : threads) thread.join();

    for (int slot = 0; slot < kSubmitters * kPerSubmitter; ++slot) {
      ASSERT_EQ(answers[slot].load(), 1) << "note " << slot << " in round " << round;
    }
    EXPECT_EQ(delivered_answers, kDeliverers * 10);
    EXPECT_EQ(listener_calls, kListeners);
  }
}

}  // namespace
}  // namespace vantorel
