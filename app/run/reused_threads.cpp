// The reused threads: one process-wide queue of jobs, taken by threads that wait a few seconds for
// the next job after each and then end. Creating a thread costs a stack mapped, faulted in and,
// once more than a few stacks are cached, unmapped again with every processor's address cache
// flushed: in waves of members that answer at once this was most of a member's launch.
#include "app/run/reused_threads.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tessaloom {

struct ReusedJob::Done {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

void ReusedJob::wait() {
  if (!done_) return;
  std::unique_lock lock(done_->mutex);
  done_->changed.wait(lock, [&] { return done_->done; });
}

namespace {

// How long a thread whose job ended waits for the next before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(2);

struct Task {
  std::function<void()> job;
  std::shared_ptr<ReusedJob::Done> done;
};

// The queue and the number of threads waiting on it. Never destroyed: a thread still running a
// job at the process's exit must never find it gone.
struct Pool {
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<Task> tasks;
  std::size_t idle = 0;  // threads waiting for a task, not yet handed one
};

Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

// Runs the task, lets go of everything it captured, then tells its waiter.
void run_task(Task task) noexcept {
  task.job();
  task.job = nullptr;
  {
    std::lock_guard lock(task.done->mutex);
    task.done->done = true;
  }
  task.done->changed.notify_all();
}

void reused_thread(Task first) noexcept {
  run_task(std::move(first));
  Pool& shared = pool();
  std::unique_lock lock(shared.mutex);
  for (;;) {
    ++shared.idle;
    const bool handed =
        shared.queued.wait_for(lock, kIdleLinger, [&] { return !shared.tasks.empty(); });
    --shared.idle;
    if (!handed) return;
    Task task = std::move(shared.tasks.front());
    shared.tasks.pop_front();
    lock.unlock();
    run_task(std::move(task));
    lock.lock();
  }
}

}  // namespace

ReusedJob run_on_reused_thread(std::function<void()> job) {
  Task task{std::move(job), std::make_shared<ReusedJob::Done>()};
  ReusedJob handle(task.done);
  Pool& shared = pool();
  {
    std::lock_guard lock(shared.mutex);
    // Every waiting thread not yet spoken for by a queued task takes one.
    if (shared.idle > shared.tasks.size()) {
      shared.tasks.push_back(std::move(task));
      shared.queued.notify_one();
      return handle;
    }
  }
  std::thread(reused_thread, std::move(task)).detach();
  return handle;
}

std::size_t idle_reused_threads() {
  Pool& shared = pool();
  std::lock_guard lock(shared.mutex);
  return shared.idle - std::min(shared.idle, shared.tasks.size());
}

}  // namespace tessaloom
