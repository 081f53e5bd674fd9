#pragma once

// The threads a run's members are launched and worked on: kept a while after their job ends and
// handed the next one, so that waves of short members do not create and free a thread (and its
// stack) for every launch and every engine run.

#include <cstddef>
#include <functional>
#include <memory>

namespace tessaloom {

// One job handed to the reused threads. Waiting for it is what joining its thread was; dropping
// the handle without waiting is what detaching it was.
class ReusedJob {
 public:
  struct Done;

  ReusedJob() = default;
  explicit ReusedJob(std::shared_ptr<Done> done) : done_(std::move(done)) {}

  // Waits until the job has returned and everything it captured is destroyed.
  void wait();

 private:
  std::shared_ptr<Done> done_;
};

// Runs `job` on an idle reused thread, or on a new one when none is idle; a new thread the system
// refuses throws std::system_error, as std::thread does, and the job does not run. A thread whose
// job ended waits at most a few seconds for the next and then ends, so a process that stopped
// launching members keeps no idle threads. `job` must not throw (as with std::thread, an
// exception that escapes it ends the process).
ReusedJob run_on_reused_thread(std::function<void()> job);

// How many reused threads wait for a job at this moment. A thread whose job ended goes back to
// waiting only after its waiter was told, so a test that asserts the next job reuses it waits
// for this first.
std::size_t idle_reused_threads();

}  // namespace tessaloom
