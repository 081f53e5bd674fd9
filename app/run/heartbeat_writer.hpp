#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaloom {

// A member's heartbeat thread: it rewrites `member.heartbeat` with the milliseconds since
// `start` every 500 ms and keeps the same number in `last_beat`, which the engine's heartbeat
// rule reads without a lock. Dropping the writer stops the thread and waits for it, so nothing is
// written after that.
class HeartbeatWriter {
 public:
  HeartbeatWriter(const std::filesystem::path& member_dir,
                  std::chrono::steady_clock::time_point start);
  HeartbeatWriter(const HeartbeatWriter&) = delete;
  HeartbeatWriter& operator=(const HeartbeatWriter&) = delete;
  ~HeartbeatWriter();

  // Milliseconds since the start at the latest beat; 0 before the first or without a thread.
  std::uint64_t last_beat() const { return state_->last_beat.load(); }
  bool running() const { return thread_.joinable(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<std::uint64_t> last_beat{0};
  };

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Starts a member's heartbeat thread; never fails (a thread that cannot start writes nothing).
std::unique_ptr<HeartbeatWriter> spawn_heartbeat_writer(
    const std::filesystem::path& member_dir, std::chrono::steady_clock::time_point start);

}  // namespace tessaloom
