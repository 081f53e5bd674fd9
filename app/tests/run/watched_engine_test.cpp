// The watched-engine skeleton with a scripted body: how the body's ends become the member's, and
// what the body is told during a condemnation.
#include "app/run/watched_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "app/testing/test_files.hpp"
#include "app/tests/harness/harness_test_support.hpp"
#include "base/fs/wakeup_event.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// A body whose work and end the test scripts, recording what the skeleton asked of it.
class ScriptedBody final : public WatchedBody {
 public:
  std::function<void(WatchSignals&)> script = [](WatchSignals&) {};
  std::function<MemberEnd()> end = [] { return member_end::Report{base::Json::object(), true}; };

  std::string_view engine_name() const override { return "scripted"; }
  void work(const std::shared_ptr<WatchSignals>& signals) override { script(*signals); }
  MemberEnd finish() override {
    ++finished;
    return end();
  }
  void answered_late() override { ++late_answers; }
  void condemning(LivenessRule rule) override {
    std::lock_guard lock(mutex);
    condemned_by = rule;
    stop_raised_when_condemned = stop_seen && stop_seen->load();
  }
  std::shared_ptr<const base::WakeupEvent> stop_bell() const override { return bell; }
  std::uint64_t processes_ended_by_stop() const override { return ended_by_stop; }

  std::uint64_t ended_by_stop = 0;
  std::atomic<int> finished{0};
  std::atomic<int> late_answers{0};
  std::mutex mutex;
  std::optional<LivenessRule> condemned_by;
  bool stop_raised_when_condemned = false;
  std::shared_ptr<std::atomic<bool>> stop_seen;
  std::shared_ptr<const base::WakeupEvent> bell;
};

class WatchedEngineTest : public ::testing::Test {
 protected:
  WatchedEngineTest() {
    options_.measure_cpu = [](const std::filesystem::path&) { return std::uint64_t{500}; };
    options_.signal_processes = [](const std::filesystem::path&) { return std::uint64_t{2}; };
    options_.watch_slice = 20ms;
    options_.condemn_step = 20ms;
  }

  EngineOutcome run(const std::shared_ptr<ScriptedBody>& body) {
    return run_watched_engine(body, events_.emitter, timeouts_, dir_.path(), options_);
  }

  testing::TempDir dir_;
  testing::CapturedEvents events_;
  WatchOptions options_;
  WatchdogTimeouts timeouts_;
};

TEST_F(WatchedEngineTest, TheWorksEndsBecomeTheMembers) {
  struct Case {
    std::string name;
    std::function<void(WatchSignals&)> script;
    std::function<MemberEnd()> end;
    bool thread_runs_body = true;
    EngineOutcome expected;
    std::vector<std::string> kinds;
  };
  const auto died = [](std::string detail) {
    FailureDisposition disposition;
    disposition.rule = LivenessRule::ProviderFailure;
    disposition.detail = std::move(detail);
    return EngineOutcome(engine_outcome::Died{disposition});
  };
  const std::vector<Case> cases = {
      {"report",
       {},
       [] {
         return member_end::Report{base::Json::object(), false};
       },
       true,
       engine_outcome::Incomplete{},
       {"member-settled"}},
      {"refused",
       {},
       [] { return member_end::Unstartable{"no such harness"}; },
       true,
       engine_outcome::Unstartable{"no such harness"},
       {"member-died"}},
      {"death trimmed",
       {},
       [] { return member_end::Death{.detail = "  it broke \n"}; },
       true,
       died("it broke"),
       {"member-died"}},
      {"work throws",
       [](WatchSignals&) { throw std::runtime_error("disk on fire"); },
       {},
       true,
       died("the member's engine failed: disk on fire"),
       {"member-died"}},
      {"end throws",
       {},
       []() -> MemberEnd { throw std::runtime_error("no report"); },
       true,
       died("the member's engine failed: no report"),
       {"member-died"}},
      // A turn a cancellation stopped fails; the member is cancelled, and the stopped tool's last
      // words (which say nothing of why) give way to what happened.
      {"a stopped turn is a cancellation",
       [](WatchSignals& signals) { signals.stop->store(true); },
       [] {
         return member_end::Death{
             .detail =
                 "bridlewick: fallback harness `claude-code` failed with nothing to show for "
                 "it (status nonzero, exit 143); it said: nothing"};
       },
       true,
       [] {
         FailureDisposition disposition;
         disposition.rule = LivenessRule::ProviderFailure;
         disposition.cause = FailureCause::Cancelled;
         disposition.detail = std::string(kCancelledDuringTurnText);
         return EngineOutcome(engine_outcome::Died{disposition});
       }(),
       {"member-died"}},
      {"thread never runs the work",
       {},
       {},
       false,
       died("the scripted engine ended without answering"),
       {"member-died"}},
      // Signs of life keep a member whose processes use no CPU from being condemned.
      {"active past the stall",
       [](WatchSignals& signals) {
         for (int i = 0; i < 30; ++i) {
           signals.mark_activity();
           std::this_thread::sleep_for(20ms);
         }
       },
       {},
       true,
       engine_outcome::Settled{},
       {"member-settled"}},
      // So does waiting where a member is meant to (a hold between turns), without any stamp.
      {"waiting past the stall",
       [](WatchSignals& signals) {
         signals.waiting.store(true);
         std::this_thread::sleep_for(1s);
         signals.mark_activity();
         signals.waiting.store(false);
       },
       {},
       true,
       engine_outcome::Settled{},
       {"member-settled"}},
  };
  timeouts_.stall = 200ms;
  for (const auto& c : cases) {
    testing::CapturedEvents events;
    auto body = std::make_shared<ScriptedBody>();
    if (c.script) body->script = c.script;
    if (c.end) body->end = c.end;
    WatchOptions options = options_;
    if (!c.thread_runs_body) {
      options.start_thread = [](std::function<void()> work) {
        return std::thread([dropped = std::move(work)]() mutable { dropped = nullptr; });
      };
    }
    const EngineOutcome outcome =
        run_watched_engine(body, events.emitter, timeouts_, dir_.path(), options);
    EXPECT_EQ(outcome, c.expected) << c.name;
    EXPECT_EQ(events.kinds(), c.kinds) << c.name;
  }
}

TEST_F(WatchedEngineTest, ACondemnedBodyIsToldFirstAndItsLateAnswerIsPublished) {
  timeouts_.stall = 100ms;
  auto body = std::make_shared<ScriptedBody>();
  body->script = [body = body.get()](WatchSignals& signals) {
    {
      std::lock_guard lock(body->mutex);
      body->stop_seen = signals.stop;
    }
    while (!signals.stop->load()) std::this_thread::sleep_for(5ms);
  };
  const auto outcome = run(body);
  ASSERT_TRUE(std::holds_alternative<engine_outcome::Died>(outcome));
  const auto& disposition = std::get<engine_outcome::Died>(outcome).disposition;
  EXPECT_EQ(disposition.rule, LivenessRule::Activity);
  EXPECT_EQ(disposition.cause, FailureCause::Cancelled);
  EXPECT_EQ(disposition.detail,
            "the activity rule condemned this member; its engine tore down 2 process(es) and "
            "stopped");
  EXPECT_EQ(body->condemned_by, LivenessRule::Activity);
  EXPECT_FALSE(body->stop_raised_when_condemned);
  EXPECT_EQ(body->late_answers.load(), 1);
  EXPECT_EQ(body->finished.load(), 0);
  EXPECT_EQ(events_.kinds(), std::vector<std::string>{"member-died"});
}

// The work's own stop, raised by the same flag, can end the member's processes before the watch
// looks for them: the death still counts what was ended, whoever ended it, and never counts the
// same processes twice.
TEST_F(WatchedEngineTest, ACondemnationCountsWhatTheWorksOwnStopEnded) {
  timeouts_.stall = 100ms;
  const struct {
    std::uint64_t found_by_watch;
    std::uint64_t ended_by_work;
    std::uint64_t counted;
  } cases[] = {{0, 1, 1}, {2, 2, 2}, {3, 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ended_by_work);
    options_.signal_processes = [found = c.found_by_watch](const std::filesystem::path&) {
      return found;
    };
    auto body = std::make_shared<ScriptedBody>();
    body->ended_by_stop = c.ended_by_work;
    body->script = [](WatchSignals& signals) {
      while (!signals.stop->load()) std::this_thread::sleep_for(5ms);
    };
    const auto outcome = run(body);
    ASSERT_TRUE(std::holds_alternative<engine_outcome::Died>(outcome));
    EXPECT_EQ(std::get<engine_outcome::Died>(outcome).disposition.detail,
              fmt::format("the activity rule condemned this member; its engine tore down {} "
                          "process(es) and stopped",
                          c.counted));
  }
}

// Work that sleeps on descriptors rather than looking at the stop flag hears of its condemnation
// through its bell, rung once the flag is raised, and so answers inside the wait.
TEST_F(WatchedEngineTest, ACondemnationRingsTheBodysStopBellAfterRaisingTheFlag) {
  timeouts_.stall = 100ms;
  auto bell = base::WakeupEvent::open();
  ASSERT_TRUE(bell.has_value());
  auto body = std::make_shared<ScriptedBody>();
  body->bell = std::make_shared<const base::WakeupEvent>(std::move(*bell));
  // Shared with the work, which outlives the watch should the bell never ring.
  auto stopped_when_rung = std::make_shared<std::atomic<bool>>(false);
  body->script = [bell = body->bell, stopped_when_rung](WatchSignals& signals) {
    pollfd ring{bell->fd(), POLLIN, 0};
    if (::poll(&ring, 1, 60'000) == 1) stopped_when_rung->store(signals.stop->load());
  };
  const auto outcome = run(body);
  ASSERT_TRUE(std::holds_alternative<engine_outcome::Died>(outcome));
  EXPECT_EQ(std::get<engine_outcome::Died>(outcome).disposition.detail,
            "the activity rule condemned this member; its engine tore down 2 process(es) and "
            "stopped");
  EXPECT_TRUE(stopped_when_rung->load());
}

}  // namespace
}  // namespace tessaloom
