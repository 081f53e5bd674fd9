/*
 * Checks a lock on a file taken at once, by blocking or within a bounded wait, and a probe that
 * only asks whether someone else holds it. Two opens of one path conflict even inside one process,
 * so a test can be holder and rival at once; a forked child and threads serve where another
 * process or a blocked caller is needed. Refusals because of a holder are told from other errors
 * through is_busy.
 */
#include "base/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/tests/fs/fs_test_support.hpp"

namespace {

using LockTest = fs_test::TempDirTest;

TEST_F(LockTest, SecondDescriptorIsRefusedUntilTheFirstCloses) {
  const auto path = dir_ / "owner.lock";
  auto first = base::FileLock::try_lock_path(path);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(first->held());
  // The descriptor must close on exec, or a program started by the holder would inherit it and
  // could keep the file locked after the holder is done.
  EXPECT_NE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC, 0);

  auto second = base::FileLock::try_lock_path(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::FileLock::is_busy(second.error()));

  // The object stays in scope, so it is the explicit release, not its destructor, that lets the
  // third attempt succeed.
  first->release();
  EXPECT_FALSE(first->held());
  auto third = base::FileLock::try_lock_path(path);
  EXPECT_TRUE(third.has_value());
}

TEST_F(LockTest, AnotherProcessSeesTheLockUntilItIsReleased) {
  const auto path = dir_ / "owner.lock";
  auto held = base::FileLock::try_lock_path(path);
  ASSERT_TRUE(held.has_value());
  // Forks a child that opens the path anew and reports by exit code: 0 for a lock taken, 3 for
  // busy, 4 for another error; -1 means it did not exit normally. Waiting for the child also
  // ensures that its inherited copy of the holder's descriptor is closed before the next step.
  const auto child_result = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      auto lock = base::FileLock::try_lock_path(path);
      ::_exit(lock ? 0 : (base::FileLock::is_busy(lock.error()) ? 3 : 4));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(child_result(), 3);
  held->release();
  EXPECT_EQ(child_result(), 0);
}

// The probe sees an exclusive holder and never disturbs it: the holder keeps its lock, an
// exclusive taker is still refused after the probe, and two probers never see each other.
TEST_F(LockTest, ProbingSeesTheHolderWithoutTakingItsLock) {
  const auto path = dir_ / "owner.lock";
  // Opens the lock file without locking it, creating it on the first call.
  auto probe_fd = [&] {
    auto fd = base::open_lock_file(path);
    EXPECT_TRUE(fd.has_value());
    return std::move(*fd);
  };
  auto first = probe_fd();
  auto second = probe_fd();
  EXPECT_EQ(base::locked_elsewhere(first.get()), false);
  EXPECT_EQ(base::locked_elsewhere(second.get()), false);
  // A probe drops what it took: an exclusive taker gets the lock right after.
  auto holder = base::FileLock::try_lock_path(path);
  ASSERT_TRUE(holder.has_value()) << holder.error().text;

  // Asked twice, because the first probe must not change what the second one sees.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(base::locked_elsewhere(first.get()), true);
  EXPECT_TRUE(holder->held());
  auto taker = base::FileLock::try_lock_path(path);
  ASSERT_FALSE(taker.has_value());
  EXPECT_TRUE(base::FileLock::is_busy(taker.error()));

  holder->release();
  EXPECT_EQ(base::locked_elsewhere(first.get()), false);
}

TEST_F(LockTest, BlockingLockWaitsForTheHolder) {
  const auto path = dir_ / "journal.lock";
  auto holder = base::FileLock::lock_path(path);
  ASSERT_TRUE(holder.has_value());

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = base::FileLock::lock_path(path);
    acquired = lock.has_value();
  });
  // Gives the waiter time to reach the blocking call. If it starts late the check still passes, so
  // a slow machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  holder->release();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// A bounded wait ends busy while the holder keeps the lock (a zero wait asks once), and takes
// the lock once the holder lets it go within the wait; the descriptor stays usable throughout.
TEST_F(LockTest, BoundedWaitEndsBusyOrTakesTheReleasedLock) {
  const auto path = dir_ / "session.lock";
  auto holder = base::FileLock::try_lock_path(path);
  ASSERT_TRUE(holder.has_value());
  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(30)}) {
    // Each round needs a new descriptor, since lock_within takes it over by move.
    auto fd = base::open_lock_file(path);
    ASSERT_TRUE(fd.has_value());
    auto refused = base::FileLock::lock_within(std::move(*fd), wait);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::FileLock::is_busy(refused.error())) << refused.error().text;
  }

  std::atomic<bool> released{false};
  // Holds the lock until the main thread has its descriptor open. Whether the release then comes
  // before or during the bounded wait does not matter; the lock must be taken either way.
  std::thread releaser([&] {
    while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    holder->release();
  });
  auto fd = base::open_lock_file(path);
  ASSERT_TRUE(fd.has_value());
  released = true;
  // The minute is only a ceiling: the wait should end soon after the release.
  auto taken = base::FileLock::lock_within(std::move(*fd), std::chrono::minutes(1));
  releaser.join();
  ASSERT_TRUE(taken.has_value()) << taken.error().text;
  EXPECT_TRUE(taken->held());
}

TEST_F(LockTest, OpenKeepsContentAndCanRefuseSymbolicLinks) {
  const auto path = dir_ / "owner.lock";
  {
    auto fd = base::open_lock_file(path);
    ASSERT_TRUE(fd.has_value());
    ASSERT_EQ(::write(fd->get(), "123 456\n", 8), 8);
  }
  // Opens the file a second time, which must not truncate it: the eight bytes written above are
  // still there to read.
  auto lock = base::FileLock::try_lock_path(path);
  ASSERT_TRUE(lock.has_value());
  char buffer[16] = {};
  EXPECT_EQ(::pread(lock->fd(), buffer, sizeof buffer, 0), 8);

  std::filesystem::create_symlink(path, dir_ / "link.lock");
  // The link leads to an existing file that can be locked, so the refusal comes from the link
  // alone.
  auto refused = base::open_lock_file(dir_ / "link.lock", {.no_follow = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_error, ELOOP);
  EXPECT_EQ(refused.error().text, "Too many levels of symbolic links (os error 40)");

  auto missing = base::open_lock_file(dir_ / "no" / "such.lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

}  // namespace
