// Running a test's body as a user who is not root: a forked child that drops its privileges.
#include "base/testing/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/fs/fd_io.hpp"
#include "base/fs/unique_fd.hpp"

namespace base::testing {
namespace {

// The same number is spelled out in the message child_main sends, so a change here must be made
// there too.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// The child's exit statuses besides 0: it could not become the user, or its body threw.
constexpr int kCannotDrop = 3;
// Has no case of its own in run_unprivileged: it falls under the nonzero statuses that fail the
// running test, while kCannotDrop alone becomes the returned error.
constexpr int kBodyThrew = 4;

// More than any body of a test hands back.
constexpr std::size_t kMaxReport = std::size_t{1} << 20;

bool is_root() {
  return ::geteuid() == 0;
}

// The forked child's whole life: never returns.
[[noreturn]] void child_main(int report_fd, const std::function<std::string()>& body) {
  // The user goes last: once setuid has given up root, setgroups and setgid would be refused.
  // Dropping the supplementary groups keeps root's groups from still granting access.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyGid) != 0 || ::setuid(kNobodyUid) != 0) {
    // Kept at once, since building and writing the message may change errno.
    const int err = errno;
    (void)write_all(report_fd, std::string("cannot become user 65534: ") + std::strerror(err));
    ::_exit(kCannotDrop);
  }
  // An exception must not unwind into the test runner's frames, which the fork copied. `_exit`
  // also skips exit handlers and the flushing of output buffers inherited from the parent.
  try {
    (void)write_all(report_fd, body());
  } catch (...) {
    ::_exit(kBodyThrew);
  }
  ::_exit(0);
}

}  // namespace

uid_t unprivileged_uid() {
  return is_root() ? kNobodyUid : ::geteuid();
}

gid_t unprivileged_gid() {
  return is_root() ? kNobodyGid : ::getegid();
}

void give_to_unprivileged(const std::filesystem::path& path) {
  if (!is_root()) return;
  const auto give = [](const std::filesystem::path& entry) {
    if (::lchown(entry.c_str(), kNobodyUid, kNobodyGid) != 0) {
      ADD_FAILURE() << "cannot give " << entry << " away: " << std::strerror(errno);
    }
  };
  // The iterator below yields only what lies under the path, so the path itself is given
  // separately.
  give(path);
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
    give(entry.path());
  }
  if (ec) ADD_FAILURE() << "cannot list " << path << ": " << ec.message();
}

std::expected<std::string, std::string> run_unprivileged(const std::function<std::string()>& body) {
  if (!is_root()) return body();
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe: " << std::strerror(errno);
    return std::string();
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    return std::string();
  }
  if (child == 0) child_main(write_end.get(), body);
  // While the parent holds a write end open, the read loop would never see end of file.
  write_end.reset();

  std::string report;
  std::array<char, 4096> chunk{};
  // Reading comes before waiting because a report larger than the pipe's buffer blocks the child
  // until someone drains it. The limit is checked before each read, so the last chunk may carry
  // the report slightly past it.
  while (report.size() < kMaxReport) {
    const ssize_t got =
        retry_on_eintr([&] { return ::read(read_end.get(), chunk.data(), chunk.size()); });
    if (got <= 0) break;
    report.append(chunk.data(), static_cast<std::size_t>(got));
  }
  read_end.reset();
  int status = 0;
  if (retry_on_eintr([&] { return ::waitpid(child, &status, 0); }) != child) {
    ADD_FAILURE() << "cannot wait for the unprivileged child: " << std::strerror(errno);
    return std::string();
  }
  // The exit status means something only after a normal exit; a child killed by a signal falls
  // through to the next check.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDrop) return std::unexpected(report);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the unprivileged child failed (wait status " << status << ")";
  }
  return report;
}

}  // namespace base::testing
