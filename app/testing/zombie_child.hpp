#pragma once

// A child of the test that has ended and is not reaped yet.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/proc/process_info.hpp"

namespace tessaloom::testing {

// A zombie: a child that has exited and that nobody has reaped, so its process id and its /proc
// entry stay while it holds no file and no lock any more. Given a path, the child first takes an
// exclusive flock on it and ends holding it, as a killed owner does. Reaped when dropped.
class ZombieChild {
 public:
  explicit ZombieChild(const std::optional<std::filesystem::path>& locked = std::nullopt) {
    const std::string path = locked ? locked->string() : std::string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the copy of a threaded process.
      if (!path.empty()) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
    if (pid_ < 0) return;
    siginfo_t info{};
    // Waits for the end without reaping it.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) {
      start_time_ = base::read_process_start_time(pid_).value_or(0);
      exited_cleanly_ = info.si_code == CLD_EXITED && info.si_status == 0;
    }
  }
  ~ZombieChild() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ZombieChild(const ZombieChild&) = delete;
  ZombieChild& operator=(const ZombieChild&) = delete;

  pid_t pid() const { return pid_; }
  std::uint64_t start_time() const { return start_time_; }
  // Whether it did what it was asked (took its lock) before it ended.
  bool exited_cleanly() const { return exited_cleanly_; }

  // The owner record "<pid> <start time>\n" naming it.
  std::string owner_record() const { return fmt::format("{} {}\n", pid_, start_time_); }

 private:
  pid_t pid_ = -1;
  std::uint64_t start_time_ = 0;
  bool exited_cleanly_ = false;
};

}  // namespace tessaloom::testing
