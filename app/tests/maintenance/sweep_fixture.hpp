#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/scratch/scratch_owner.hpp"
#include "app/testing/test_files.hpp"
#include "base/fs/file_lock.hpp"
#include "base/proc/process_info.hpp"

namespace tessaloom::testing {

// Scratch directories as the program's owners leave them behind, for the sweep's tests.
class ScratchFixture {
 public:
  const std::filesystem::path& root() const { return root_.path(); }

  // A directory whose owner record names a process that is gone (pid 1 never has start time
  // 1), aged well past any floor the tests use.
  std::filesystem::path dead(const std::filesystem::path& dir, const std::string& content = "") {
    write_file(dir / kOwnerLockName, "1 1\n");
    if (!content.empty()) write_file(dir / "work.txt", content);
    age(dir);
    return dir;
  }

  // A directory whose owner record names this test process, lock free.
  std::filesystem::path recorded_live(const std::filesystem::path& dir) {
    write_file(
        dir / kOwnerLockName,
        fmt::format("{} {}\n", ::getpid(), base::read_process_start_time(::getpid()).value()));
    age(dir);
    return dir;
  }

  // Sets the directory's modification time `hours` into the past (negative: the future).
  static void age(const std::filesystem::path& dir, double hours = 48.0) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto when = std::chrono::duration_cast<std::chrono::seconds>(now).count() -
                      static_cast<long long>(hours * 3600);
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

 private:
  TempDir root_;
};

}  // namespace tessaloom::testing
