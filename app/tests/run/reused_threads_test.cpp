// The reused threads: a waited-for job is over with everything it held, jobs that wait on each
// other never queue behind one another, and a thread whose job ended takes the next.
#include "app/run/reused_threads.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/eventually.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;

TEST(ReusedThreads, WaitReturnsOnceTheJobAndWhatItCapturedAreGone) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  ReusedJob job = run_on_reused_thread([held = std::move(held), &ran] {
    std::this_thread::sleep_for(20ms);
    ran = *held == 7;
  });
  job.wait();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(watch.expired());
  // A handle that names no job, and one already waited for, return at once.
  ReusedJob{}.wait();
  job.wait();
}

// A launch waits for its engine's job, so a job must never wait in a queue behind a busy thread:
// each of these only ends once all of them run at the same time.
TEST(ReusedThreads, JobsThatWaitForEachOtherAllRunAtOnce) {
  constexpr int kJobs = 24;
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  std::atomic<int> met{0};
  std::vector<ReusedJob> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(run_on_reused_thread([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      all_in.notify_all();
      if (all_in.wait_for(lock, 10s, [&] { return arrived == kJobs; })) ++met;
    }));
  }
  for (auto& job : jobs) job.wait();
  EXPECT_EQ(met.load(), kJobs);
}

// The number of threads of this process, from /proc/self/status.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ReusedThreads, AThreadWhoseJobEndedTakesTheNext) {
  // Each job's thread is back waiting for the next before that one is handed out: its waiter is
  // told before it gets there.
  const auto waiting_again = [] {
    return base::testing::eventually([] { return idle_reused_threads() > 0; });
  };
  run_on_reused_thread([] {}).wait();
  ASSERT_TRUE(waiting_again());
  const int before = thread_count();
  ASSERT_GT(before, 1);
  for (int i = 0; i < 10; ++i) {
    run_on_reused_thread([] {}).wait();
    ASSERT_TRUE(waiting_again());
  }
  // Idle threads may have ended meanwhile; none was added.
  EXPECT_LE(thread_count(), before);
}

}  // namespace
}  // namespace tessaloom
