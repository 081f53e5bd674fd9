// The process's signal watch: the code a run settles with, the stop a signal says at once, and
// the member stops that verbs queue to it.
#include "app/run/termination_watch.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/run/member_stops.hpp"
#include "app/runstore/record_store.hpp"
#include "app/runstore/run_coordinator.hpp"
#include "app/runstore/signals.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"

namespace tessaloom {
namespace {

// The first answer stands, except that a run found to have lost its last event after it settled
// with 0 fails after all: graph-settled, the record and the process then all say 1, and a signal
// that ends the process during the final cleanup ends it with 1 too.
TEST(TerminationWatch, ASettledZeroCanOnlyBeRaised) {
  auto watch = TerminationWatch::start();
  ASSERT_TRUE(watch) << fmt_app_error(watch.error());
  EXPECT_EQ((*watch)->settle(0), 0u);
  EXPECT_EQ((*watch)->settle(1), 1u);
  EXPECT_EQ((*watch)->settle(0), 1u);

  watch->reset();
  auto failed = TerminationWatch::start();
  ASSERT_TRUE(failed) << fmt_app_error(failed.error());
  EXPECT_EQ((*failed)->settle(1), 1u);
  EXPECT_EQ((*failed)->settle(0), 1u);
}

// The stop a signal brings holds from the moment it arrives, before the watch's threads act on
// it: by the time raise() returns, every look at a stop file of this process finds it, though no
// run is attached to take it yet. It goes with the watch.
TEST(TerminationWatch, ASignalsStopHoldsTheMomentItArrives) {
  base::testing::TempDir dir;
  const auto signals = dir.path() / "run" / "signals";
  auto watch = TerminationWatch::start();
  ASSERT_TRUE(watch) << fmt_app_error(watch.error());
  (*watch)->run_coming();
  EXPECT_FALSE(stop_requested(signals, "a"));
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(stop_requested(signals, "a"));
  EXPECT_TRUE(member_stop_requested(dir.path() / "run" / "members" / "b"));
  watch->reset();
  EXPECT_FALSE(stop_requested(signals, "a"));
}

// Two members' stops sent at one moment are both taken: while this thread holds the signal back,
// both are queued to it, and once it lets them through each stops its own member. A signal that
// does not queue would have kept only the first.
TEST(TerminationWatch, MemberStopsSentAtOneMomentAreEachTaken) {
  base::testing::TempDir dir;
  const auto run_dir = dir.path() / "demo-1-2";
  Record record;
  record.run_id = RunId{"demo-1-2"};
  record.graph = "graph.yaml";
  record.name = "demo";
  record.started_ms = 1;
  record.declared_members = {"a", "b", "c"};
  record.events_path = run_dir / "events.jsonl";
  std::filesystem::create_directories(run_dir / "signals");
  ASSERT_TRUE(write_run_record(run_dir, record));
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags;
  std::vector<std::unique_ptr<MemberStopListing>> listed;
  for (const char* member : {"a", "b", "c"}) {
    flags[member] = std::make_shared<std::atomic<bool>>(false);
    listed.push_back(
        std::make_unique<MemberStopListing>(run_dir / "members" / member, flags[member]));
  }

  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, member_stop_signal());
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, &before), 0);
  auto watch = TerminationWatch::start();
  ASSERT_TRUE(watch) << fmt_app_error(watch.error());
  (*watch)->attach(run_dir, RunId{"demo-1-2"});
  for (const int number : {1, 3}) {
    sigval value{};
    value.sival_int = number;
    ASSERT_EQ(::pthread_sigqueue(::pthread_self(), member_stop_signal(), value), 0);
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);

  EXPECT_TRUE(base::testing::eventually([&] { return flags["a"]->load() && flags["c"]->load(); }))
      << "a: " << flags["a"]->load() << ", c: " << flags["c"]->load();
  EXPECT_FALSE(flags["b"]->load());
  watch->reset();
}

}  // namespace
}  // namespace tessaloom
