// Finding this process's end of a child's output pipe through /proc, and putting a directory in
// its place.
#include "judge/testing/unreadable_output_hook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fs/unique_fd.hpp"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// The descriptor of this process open for reading on `target` ("pipe:[inode]"), or -1.
int reading_end_of(const fs::path& target) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) != target || link_ec) continue;
    const int fd = std::stoi(entry.path().filename().string());
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) return fd;
  }
  return -1;
}

}  // namespace

base::FsResult<std::optional<std::string>> UnreadableOutputHook::group(
    const base::ChildProcess& child, const base::SpawnContext&) {
  const fs::path theirs = fs::path("/proc") / std::to_string(child.pid()) / "fd" / "1";
  // A shell may hold a file on its standard output for a moment (a redirected built-in); the
  // pipe comes back once that is done.
  for (int attempt = 0; attempt < 30000; ++attempt) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(theirs, ec);
    if (ec) return std::unexpected(base::FsError::from_errno(ec.value()));
    if (const int ours = link.string().starts_with("pipe:") ? reading_end_of(link) : -1;
        ours >= 0) {
      const base::UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (::dup3(directory.get(), ours, O_CLOEXEC) < 0) {
        return std::unexpected(base::FsError::from_errno(errno));
      }
      return std::optional<std::string>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unexpected(base::FsError::own("the child's standard output was never a pipe"));
}

}  // namespace vantorel::testing
