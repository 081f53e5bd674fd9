// The heartbeat an engine keeps around a member's run: a thread rewriting member.heartbeat every
// half second, which the heartbeat rule watches.
#include "app/run/heartbeat_writer.hpp"

#include <charconv>
#include <iterator>
#include <limits>
#include <string_view>

#include "app/runstore/signals.hpp"

namespace tessaloom {
namespace {

constexpr auto kBeatPeriod = std::chrono::milliseconds(500);

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

HeartbeatWriter::HeartbeatWriter(const std::filesystem::path& member_dir,
                                 std::chrono::steady_clock::time_point start)
    : state_(std::make_shared<State>()) {
  try {
    thread_ = std::thread([state = state_, path = member_dir / "member.heartbeat", start] {
      try {
        std::unique_lock lock(state->mutex);
        while (!state->stop) {
          const std::uint64_t beat = elapsed_ms(start);
          state->last_beat.store(beat);
          lock.unlock();
          // Rewritten in place like every run-store file outsiders poll (a reader meeting it
          // mid-write retries): no temporary file and rename twice a second per member. A failed
          // write is skipped; the next beat tries again, and last_beat is kept anyway.
          char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
          const auto written = std::to_chars(std::begin(digits), std::end(digits), beat);
          (void)write_signal_file(path, std::string_view(digits, written.ptr));
          lock.lock();
          state->wake.wait_for(lock, kBeatPeriod, [&] { return state->stop; });
        }
      } catch (...) {
        // The heartbeat stops; nothing is lost, since the engine's heartbeat rule then sees no
        // further beat and condemns the member, which ends as its outcome.
      }
    });
  } catch (...) {
    // No thread: no file is written and last_beat stays 0, so the engine's heartbeat rule
    // condemns the member and the failure ends as its outcome.
  }
}

HeartbeatWriter::~HeartbeatWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<HeartbeatWriter> spawn_heartbeat_writer(
    const std::filesystem::path& member_dir, std::chrono::steady_clock::time_point start) {
  return std::make_unique<HeartbeatWriter>(member_dir, start);
}

}  // namespace tessaloom
