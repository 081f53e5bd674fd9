// The judge member's observer: what each engine event publishes, the worker turn's origin, the
// schedule's hold and a cancel seen between turns.
#include "app/judge_member/judge_observer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/runstore/signals.hpp"
#include "app/testing/test_files.hpp"
#include "app/tests/harness/harness_test_support.hpp"
#include "base/fs/directory_watch.hpp"
#include "base/fs/wakeup_event.hpp"
#include "base/testing/eventually.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;
using vantorel::EngineEvent;
using vantorel::MessageRole;

// Drives a JudgeObserver by hand: each test feeds it engine events in conversation order, reads
// the published envelopes from events_, and takes the returned bool as the answer, where true
// stops the conversation. The observer, its hold settings and the test share one WatchSignals and
// one HoldEndCell, so a test can raise a stop or see that the hold is waiting while observe()
// blocks. Signal files are written into signals_, a sibling of the members directory. The
// completion of an instructing supervisor turn is where a scheduled hold runs, on the thread that
// called observe().
class JudgeObserverTest : public ::testing::Test {
 protected:
  JudgeObserverTest() {
    std::filesystem::create_directories(member_dir_);
    std::filesystem::create_directories(signals_);
    signals_state_->started = std::chrono::steady_clock::now();
    signals_state_->scratch_marker = member_dir_;
  }

  // Takes events_.emitter and hold_end_ as they are at the call, so a test that replaces either
  // must do so before building its observer. With no argument the member has no schedule and never
  // holds.
  JudgeObserver observer(std::optional<HoldSettings> hold = std::nullopt,
                         DeliveredCount delivered = {}) {
    return JudgeObserver(events_.emitter, signals_state_, std::move(hold), std::move(delivered),
                         hold_end_);
  }
  // The 10 s period is far longer than the 10 ms poll, so a hold that a file or a note ends does
  // so long before its period. The settings copy the hold_end_ pointer: replace the cell first,
  // then call this and observer(), or the two will write to different cells.
  HoldSettings hold(std::chrono::nanoseconds period = 10s) {
    HoldSettings settings;
    settings.member_dir = member_dir_;
    settings.period = period;
    settings.hold_end = hold_end_;
    settings.poll = 10ms;
    return settings;
  }
  // A supervisor turn that hands the worker an instruction; the answer to its TurnCompleted.
  // `before_hold` runs once the instruction was seen, just before the turn completes.
  static bool instructing_supervisor_turn(JudgeObserver& observer,
                                          const std::function<void()>& before_hold = {}) {
    EXPECT_FALSE(observer.observe({EngineEvent::TurnStarted{"t0", "reply", 1, MessageRole::user}}));
    // This message of the user role is what makes the turn an instructing one. Without it the
    // completion below is not held, as ACompletingSupervisorTurnIsNotHeld shows.
    EXPECT_FALSE(observer.observe({EngineEvent::Message{"next", 1, MessageRole::user}}));
    // Runs on the thread that is about to enter the hold, so it must not itself wait for the hold
    // to begin; a callback that needs to act during the hold starts a thread and returns.
    if (before_hold) before_hold();
    // Blocks for as long as the hold lasts. False lets the worker take its next turn, true ends
    // the conversation.
    return observer.observe({EngineEvent::TurnCompleted{"t0", "t1", 1, {}, MessageRole::user}});
  }
  void touch(const std::string& name) { testing::write_file(signals_ / name, ""); }
  // Keeps the order of publication, so a reset followed by a firing reads as cron-reset,
  // cron-fired.
  std::vector<std::string> cron_kinds() const {
    std::vector<std::string> out;
    for (const auto& kind : events_.kinds()) {
      if (kind.starts_with("cron-")) out.push_back(kind);
    }
    return out;
  }

  // Declared first because the initializers of member_dir_ and signals_ read its path, and members
  // are initialized in declaration order.
  testing::TempDir dir_;
  std::filesystem::path member_dir_ = dir_.path() / "run" / "members" / "m";
  std::filesystem::path signals_ = dir_.path() / "run" / "signals";
  testing::CapturedEvents events_;
  std::shared_ptr<WatchSignals> signals_state_ = std::make_shared<WatchSignals>();
  std::shared_ptr<HoldEndCell> hold_end_ = std::make_shared<HoldEndCell>();
};

TEST_F(JudgeObserverTest, EachEventPublishesItsKindWithItsPayload) {
  auto watcher = observer();
  bridlewick::ActionEvent thinking;
  thinking.kind = "thinking";
  thinking.output = "hmm";
  bridlewick::ActionEvent call = thinking;
  // The engine reports a tool call both as an Action and as a Tool event. Only the Tool event may
  // publish a turn-activity, so this action must leave no trace in the expected list, while the
  // thinking action is published.
  call.kind = "tool_call";
  vantorel::ToolEvent tool{"tool_call", "Bash", base::Json{{"command", "ls"}}, "out", 2, "c1"};
  bridlewick::Usage usage;
  usage.input_tokens = 5;

  // Twelve events here and one after the stop make thirteen, but eleven envelopes are expected:
  // the tool_call action and the JudgeTool event publish nothing.
  const std::vector<EngineEvent> events = {
      {EngineEvent::TurnStarted{"t0", "do it", 1, MessageRole::assistant}},
      {EngineEvent::Tool{tool, 1}},
      {EngineEvent::Action{call, 1}},
      {EngineEvent::Action{thinking, 1}},
      {EngineEvent::Redirected{"Do this instead.", 1}},
      {EngineEvent::Message{"done", 1, MessageRole::assistant}},
      {EngineEvent::TurnCompleted{"t0", "t1", 1, usage, MessageRole::assistant}},
      {EngineEvent::TurnStarted{"t2", "done", 1, MessageRole::user}},
      {EngineEvent::JudgeTool{"j", tool, 1}},
      {EngineEvent::JudgeDecided{"j", "boolean", "why", 1, "continue"}},
      {EngineEvent::Message{"again", 1, MessageRole::user}},
      {EngineEvent::TurnCompleted{"t2", "t3", 1, std::nullopt, MessageRole::user}},
  };
  for (const auto& event : events) EXPECT_FALSE(watcher.observe(event));
  // Raising the stop flag changes the answer, not the publishing: the turn start below returns
  // true and still appears as the last envelope.
  signals_state_->stop->store(true);
  EXPECT_TRUE(
      watcher.observe({EngineEvent::TurnStarted{"t4", "again", 2, MessageRole::assistant}}));

  const auto envelopes = events_.envelopes();
  std::vector<std::string> payloads;
  for (const auto& envelope : envelopes) {
    // Comparing dumped text pins the order of the fields and the explicit nulls as well as the
    // values, so reordering a payload's keys fails the test.
    payloads.push_back(envelope["kind"].get<std::string>() + " " + envelope["payload"].dump());
  }
  // Details worth keeping: input_bytes is the length of "Do this instead.", 16; a turn without
  // usage publishes an empty object; and origin appears on worker turn starts and supervisor
  // messages, not on supervisor turn starts or worker messages.
  EXPECT_EQ(
      payloads,
      (std::vector<std::string>{
          R"(turn-started {"turn":1,"role":"assistant","instruction":"do it","started_at":"t0","origin":"task"})",
          R"(turn-activity {"kind":"tool_call","name":"Bash","detail":"ls","output":"out","tool_call_id":"c1","index":2})",
          R"(turn-activity {"kind":"thinking","name":null,"detail":"","output":"hmm","index":0})",
          R"(turn-interrupted {"member":"m","delivered":true,"input_bytes":16,"turn":1,"input":"Do this instead."})",
          R"(turn-message {"turn":1,"role":"assistant","text":"done"})",
          R"(turn-completed {"turn":1,"role":"assistant","usage":{"input_tokens":5},"started_at":"t0","finished_at":"t1"})",
          R"(turn-started {"turn":1,"role":"user","instruction":"done","started_at":"t2"})",
          R"(judge-decided {"turn":1,"judge":"j","kind":"boolean","decision":"continue","reason":"why"})",
          R"(turn-message {"turn":1,"role":"user","text":"again","origin":"supervisor"})",
          R"(turn-completed {"turn":1,"role":"user","usage":{},"started_at":"t2","finished_at":"t3"})",
          R"(turn-started {"turn":2,"role":"assistant","instruction":"again","started_at":"t4","origin":"supervisor"})",
      }));
}

TEST_F(JudgeObserverTest, TextsAreCutAt4096BytesOnACharacterBoundary) {
  auto watcher = observer();
  // Exactly at the limit, so it is kept whole and carries no truncation flag; one byte more, in
  // the second turn below, is cut back to this same text and flagged.
  const std::string whole(4096, 'a');
  const std::string split = std::string(4095, 'a') + "\xc3\xa9";  // 4097 bytes, é at the edge
  watcher.observe({EngineEvent::TurnStarted{"t", whole, 1, MessageRole::assistant}});
  watcher.observe({EngineEvent::TurnStarted{"t", whole + "b", 2, MessageRole::assistant}});
  // A cut at byte 4096 would keep the first byte of the two-byte character and leave invalid
  // UTF-8, so the text falls back to 4095 bytes.
  watcher.observe({EngineEvent::Message{split, 2, MessageRole::assistant}});
  const auto envelopes = events_.envelopes();
  ASSERT_EQ(envelopes.size(), 3u);
  EXPECT_EQ(envelopes[0]["payload"]["instruction"], whole);
  EXPECT_FALSE(envelopes[0]["payload"].contains("instruction_truncated"));
  EXPECT_EQ(envelopes[1]["payload"]["instruction"], whole);
  // The flag is named after the field in a turn start, but is plain "truncated" in a message.
  EXPECT_EQ(envelopes[1]["payload"]["instruction_truncated"], true);
  EXPECT_EQ(envelopes[2]["payload"]["text"], std::string(4095, 'a'));
  EXPECT_EQ(envelopes[2]["payload"]["truncated"], true);
}

TEST_F(JudgeObserverTest, AWorkerTurnAfterANewDeliveryComesFromTheNote) {
  std::uint64_t delivered = 0;
  // The observer gets a callback, not a number, so it sees the count as it stands when each turn
  // starts.
  auto watcher = observer(std::nullopt, [&delivered] { return delivered; });
  const auto origin_of_turn = [&](std::uint64_t turn) {
    watcher.observe({EngineEvent::TurnStarted{"t", "i", turn, MessageRole::assistant}});
    return events_.envelopes().back()["payload"]["origin"].get<std::string>();
  };
  EXPECT_EQ(origin_of_turn(1), "task");
  delivered = 1;
  EXPECT_EQ(origin_of_turn(2), "delivered");
  // The count is still 1 here. Only a rise since the previous worker turn marks a turn as
  // delivered, so one note is credited to one turn.
  EXPECT_EQ(origin_of_turn(3), "supervisor");
}

TEST_F(JudgeObserverTest, AMemberWithoutScheduleNeverHoldsButACancelStopsItBetweenTurns) {
  auto watcher = observer();
  EXPECT_FALSE(instructing_supervisor_turn(watcher));
  EXPECT_TRUE(cron_kinds().empty());
  // Inside a turn a stop file changes nothing; at the next boundary it stops the conversation.
  touch("m.stop");
  EXPECT_FALSE(watcher.observe({EngineEvent::Message{"x", 2, MessageRole::assistant}}));
  EXPECT_TRUE(watcher.observe({EngineEvent::TurnStarted{"t", "i", 2, MessageRole::assistant}}));
  // A stop file met at a turn boundary is recorded as cancelled; the same file met inside a hold
  // is recorded as stopped, as the cases of the next tests show.
  EXPECT_EQ(hold_end_->get(), HoldEnd::cancelled);
}

TEST_F(JudgeObserverTest, ACompletingSupervisorTurnIsNotHeld) {
  auto watcher = observer(hold());
  EXPECT_FALSE(watcher.observe({EngineEvent::TurnStarted{"t", "r", 1, MessageRole::user}}));
  // No message came between start and completion, so there is no instruction to hold back. Were it
  // held, the 10 s period would run out and publish a cron-fired.
  EXPECT_FALSE(watcher.observe({EngineEvent::TurnCompleted{"t", "u", 1, {}, MessageRole::user}}));
  EXPECT_TRUE(cron_kinds().empty());
}

TEST_F(JudgeObserverTest, TheHoldEndsByTriggerStopQuiescenceNoteOrPeriod) {
  struct Case {
    std::string name;
    std::function<void(HoldSettings&)> arrange;
    // What the completed supervisor turn returns: true when the hold's end also ends the
    // conversation.
    bool answer;
    HoldEnd end;
    std::vector<std::string> crons;
    // Names still in the signals directory afterwards. A trigger is consumed, and a reset only
    // when the member is resettable; stop and quiescent files stay.
    std::vector<std::string> files_left;
  };
  // Cases that expect their file to be ignored shorten the period to 50 ms, so the hold ends by
  // its period and publishes cron-fired; the others keep 10 s, so their file or note must be what
  // ends it. The stop cases arrange nothing here, because their file is written later, during the
  // hold.
  const std::vector<Case> cases = {
      {"trigger",
       [&](HoldSettings&) { touch("m.trigger"); },
       false,
       HoldEnd::not_set,
       {"cron-fired"},
       {}},
      {"member stop", [](HoldSettings&) {}, true, HoldEnd::stopped, {}, {"m.stop"}},
      {"run stop", [](HoldSettings&) {}, true, HoldEnd::stopped, {}, {"stop"}},
      {"quiescent watched",
       [&](HoldSettings& h) {
         h.watch_quiescent = true;
         touch("quiescent");
       },
       true,
       HoldEnd::quiescent,
       {},
       {"quiescent"}},
      {"quiescent unwatched",
       [&](HoldSettings& h) {
         h.period = 50ms;
         touch("quiescent");
       },
       false,
       HoldEnd::not_set,
       {"cron-fired"},
       {"quiescent"}},
      {"note taken",
       [&](HoldSettings& h) { h.notes_taken->store(1); },
       false,
       HoldEnd::not_set,
       {"cron-fired"},
       {}},
      {"reset ignored",
       [&](HoldSettings& h) {
         h.period = 50ms;
         touch("m.reset");
       },
       false,
       HoldEnd::not_set,
       {"cron-fired"},
       {"m.reset"}},
      {"reset honoured",
       [&](HoldSettings& h) {
         h.period = 50ms;
         h.resettable = true;
         touch("m.reset");
       },
       false,
       HoldEnd::not_set,
       {"cron-reset", "cron-fired"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stop and quiescent files outlive their case and would end the next case's hold, so each
    // starts with an empty directory.
    std::filesystem::remove_all(signals_);
    std::filesystem::create_directories(signals_);
    testing::CapturedEvents events;
    events_ = events;
    // A fresh cell, since an end recorded by the previous case would otherwise be read as this
    // one's. It must be in place before hold() and observer() copy the pointer.
    hold_end_ = std::make_shared<HoldEndCell>();
    HoldSettings settings = hold();
    c.arrange(settings);
    auto watcher = observer(settings);
    const auto before = signals_state_->last_activity_ms.load();
    const auto start = std::chrono::steady_clock::now();
    // Stop files appear once the hold has begun (the member waits): one seen at a turn boundary
    // is a cancel.
    std::jthread late_stop;
    const auto during_hold = [&] {
      if (c.end != HoldEnd::stopped) return;
      // For the stop cases the file expected to be left is also the one to write, so its name is
      // taken from files_left.
      late_stop = std::jthread([this, file = c.files_left.front()] {
        EXPECT_TRUE(base::testing::eventually([&] { return signals_state_->waiting.load(); }));
        touch(file);
      });
    };
    EXPECT_EQ(instructing_supervisor_turn(watcher, during_hold), c.answer);
    // Joined before the directory is listed, so the writer has finished with its file.
    if (late_stop.joinable()) late_stop.join();
    // A file there before the hold is first looked at after the poll's wait; a stop written
    // while the member waits wakes the hold at once, which the wait seen above already shows.
    if (c.end != HoldEnd::stopped) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    }
    EXPECT_EQ(hold_end_->get(), c.end);
    EXPECT_EQ(cron_kinds(), c.crons);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(signals_)) {
      left.push_back(entry.path().filename().string());
    }
    // At most one file is expected in each case, so the unspecified order of directory iteration
    // does not matter.
    EXPECT_EQ(left, c.files_left);
    EXPECT_GE(signals_state_->last_activity_ms.load(), before);
  }
}

// A hold whose pace and period are far longer than the test still ends as soon as a trigger file
// appears, the courier rings for a note taken, or the member's watch rings once it condemned the
// member: it sleeps on them, not on a clock. While it waits the member counts as active.
TEST_F(JudgeObserverTest, TheHoldWakesOnATriggerFileTheNotesBellOrACondemnation) {
  // Without a working directory watch the trigger case could end only by its two-minute poll, past
  // the time bound.
  if (!base::DirectoryWatch(signals_).active()) GTEST_SKIP() << "inotify is not available";
  auto bell = base::WakeupEvent::open();
  ASSERT_TRUE(bell.has_value());
  auto shared_bell = std::make_shared<const base::WakeupEvent>(std::move(*bell));
  struct Waker {
    std::string name;
    std::function<void(HoldSettings&)> wake;
    bool answer;
    std::vector<std::string> crons;
  };
  const std::vector<Waker> wakers = {
      {"trigger file", [this](HoldSettings&) { touch("m.trigger"); }, false, {"cron-fired"}},
      {"notes bell",
       [](HoldSettings& h) {
         // The count rises before the bell rings, so that the woken hold finds the note. Rung
         // first, the bell could wake it to an unchanged count and leave it asleep until the poll.
         // The condemnation case sets its flag before ringing for the same reason.
         h.notes_taken->fetch_add(1);
         h.bell->signal();
       },
       false,
       {"cron-fired"}},
      {"condemnation",
       [this](HoldSettings& h) {
         signals_state_->stop->store(true);
         h.bell->signal();
       },
       true,
       {}},
  };
  for (const auto& waker_case : wakers) {
    SCOPED_TRACE(waker_case.name);
    testing::CapturedEvents events;
    events_ = events;
    // The condemnation case leaves this flag raised, and a raised flag would end any later case's
    // hold at once.
    signals_state_->stop->store(false);
    // With a one-hour period and a two-minute poll, neither clock can end the hold within the
    // bound, so a pass shows that the wake-up itself did.
    HoldSettings settings = hold(1h);
    settings.poll = 2min;
    settings.bell = shared_bell;
    auto watcher = observer(settings);
    const auto start = std::chrono::steady_clock::now();
    std::jthread waker;
    // Woken only once the member waits, which it does once its hold watches the directory.
    const auto wake_when_waiting = [&] {
      // The thread works on its own copy of the settings, but the bell and the note count are
      // reached through pointers, so ringing or counting there reaches the observer's hold.
      waker = std::jthread([&, settings]() mutable {
        EXPECT_TRUE(base::testing::eventually([&] { return signals_state_->waiting.load(); }));
        waker_case.wake(settings);
      });
    };
    EXPECT_EQ(instructing_supervisor_turn(watcher, wake_when_waiting), waker_case.answer);
    // Only the poll, two minutes on, would pass the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, base::testing::kHangBound);
    EXPECT_EQ(cron_kinds(), waker_case.crons);
    // The waiting mark must be cleared however the hold ends, or the member would go on counting
    // as waiting after its turn resumed or its conversation stopped.
    EXPECT_FALSE(signals_state_->waiting.load());
  }
}

TEST_F(JudgeObserverTest, ACondemnationEndsTheHoldWithoutAStopFile) {
  auto watcher = observer(hold());
  // The flag is raised after the instruction was observed and before the completion, so neither
  // earlier event returns true and the hold is what meets it.
  EXPECT_TRUE(instructing_supervisor_turn(watcher, [this] { signals_state_->stop->store(true); }));
  // A condemnation stops the conversation through the return value alone; the cell stays unset,
  // which tells it apart from a stop file or quiescence.
  EXPECT_EQ(hold_end_->get(), HoldEnd::not_set);
  EXPECT_TRUE(cron_kinds().empty());
}

}  // namespace
}  // namespace tessaloom
