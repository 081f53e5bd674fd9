// The heartbeat an engine keeps around a member's run: a thread rewriting member.heartbeat every
// half second, which the heartbeat rule watches.
#include "app/run/heartbeat_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <iterator>
#include <limits>
#include <string_view>

#include "base/fs/fd_io.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessaloom {
namespace {

constexpr auto kBeatPeriod = std::chrono::milliseconds(500);

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// member.heartbeat as one writer keeps it. The first beat creates or truncates the file; later
// beats overwrite it in place from its start. The count never shrinks, so each beat's digits
// cover the last ones whole, and the file is never truncated again: on ext4 a truncate-and-write
// (like a write-and-rename) makes the close start writeback, twice a second per member, where a
// plain overwrite only touches the page cache. A file removed or replaced behind the writer is
// created anew.
class HeartbeatFile {
 public:
  explicit HeartbeatFile(std::filesystem::path path) : path_(std::move(path)) {}

  // A failed write is skipped; the next beat tries again.
  void write(std::string_view digits) {
    struct stat status {};
    if (fd_ && (::fstat(fd_.get(), &status) != 0 || status.st_nlink == 0)) fd_.reset();
    if (!fd_) {
      fd_.reset(base::retry_on_eintr(
          [&] { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
      if (!fd_) return;
    }
    for (std::size_t done = 0; done < digits.size();) {
      const ssize_t n = base::retry_on_eintr([&] {
        return ::pwrite(fd_.get(), digits.data() + done, digits.size() - done,
                        static_cast<off_t>(done));
      });
      if (n <= 0) {
        fd_.reset();  // reopened, and so truncated, at the next beat
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  std::filesystem::path path_;
  base::UniqueFd fd_;
};

}  // namespace

HeartbeatWriter::HeartbeatWriter(const std::filesystem::path& member_dir,
                                 std::chrono::steady_clock::time_point start)
    : state_(std::make_shared<State>()) {
  try {
    thread_ = std::thread([state = state_, path = member_dir / "member.heartbeat", start] {
      try {
        HeartbeatFile file(path);
        std::unique_lock lock(state->mutex);
        while (!state->stop) {
          const std::uint64_t beat = elapsed_ms(start);
          state->last_beat.store(beat);
          lock.unlock();
          // last_beat is kept even when the file cannot be written.
          char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
          const auto written = std::to_chars(std::begin(digits), std::end(digits), beat);
          file.write(std::string_view(digits, written.ptr));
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
