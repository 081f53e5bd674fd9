#include "app/scratch/scratch_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>

#include "app/tests/maintenance/sweep_fixture.hpp"

namespace tessaloom {
namespace {

using testing::ScratchFixture;
using testing::write_file;

TEST(ScratchOwner, OwnerRecordsWithTheLockFree) {
  ScratchFixture fx;
  const std::string own =
      fmt::format("{} {}", ::getpid(), base::read_process_start_time(::getpid()).value());
  struct Case {
    std::string content;
    bool gone;
  };
  const Case cases[] = {
      {own + "\n", false},
      {"  " + own + " \n\n", false},  // any white space around and between
      {fmt::format("+{}", own), false},
      {fmt::format("{} 1\n", ::getpid()), true},  // same pid, another start time
      {"12345\n", true},
      {"0 5\n", true},
      {"-3 5\n", true},
      {own + " 7\n", true},
      {"", true},
      {"not a record", true},
  };
  for (const auto& c : cases) {
    const auto dir = fx.root() / "d";
    write_file(dir / kOwnerLockName, c.content);
    const auto check = check_scratch_owner(dir);
    EXPECT_EQ(check.owner_gone(), c.gone) << c.content;
    if (!c.gone) {
      EXPECT_EQ(*check.retained, fmt::format("{} records pid {} which is still that process",
                                             dir.string(), ::getpid()));
    }
  }
}

TEST(ScratchOwner, UnreadableOrLockedFilesKeepTheDirectory) {
  ScratchFixture fx;
  const auto missing = fx.root() / "missing";
  std::filesystem::create_directories(missing);
  EXPECT_EQ(check_scratch_owner(missing).retained,
            missing.string() + " has no readable owner.lock");

  // A link in the file's place is never followed, however dead its target looks.
  const auto linked = fx.root() / "linked";
  write_file(fx.root() / "elsewhere", "1 1\n");
  std::filesystem::create_directories(linked);
  std::filesystem::create_symlink(fx.root() / "elsewhere", linked / kOwnerLockName);
  EXPECT_EQ(check_scratch_owner(linked).retained, linked.string() + " has no readable owner.lock");

  // A FIFO would block a reader; it is no owner record.
  const auto fifo = fx.root() / "fifo";
  std::filesystem::create_directories(fifo);
  ASSERT_EQ(::mkfifo((fifo / kOwnerLockName).c_str(), 0600), 0);
  EXPECT_EQ(check_scratch_owner(fifo).retained, fifo.string() + " has no readable owner.lock");

  // Whatever the file holds, a held lock means a live owner; the check leaves it held.
  const auto locked = fx.root() / "locked";
  write_file(locked / kOwnerLockName, "1 1\n");
  auto lock = base::FileLock::try_lock_path(locked / kOwnerLockName);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(check_scratch_owner(locked).retained,
            locked.string() + " is still locked by its owner");
  lock->release();
  EXPECT_TRUE(check_scratch_owner(locked).owner_gone());
  // The check itself never keeps the lock.
  EXPECT_TRUE(base::FileLock::try_lock_path(locked / kOwnerLockName).has_value());
}

// The record alone, as the verbs that only show a run judge it: only a record that names a
// process which provably no longer runs proves the owner gone, and the lock is never taken.
TEST(ScratchOwner, RecordedOwnerGoneNeedsAWellFormedRecordOfAnEndedProcess) {
  ScratchFixture fx;
  const std::string own =
      fmt::format("{} {}", ::getpid(), base::read_process_start_time(::getpid()).value());
  struct Case {
    std::optional<std::string> content;  // none: no owner.lock at all
    bool gone;
  };
  const Case cases[] = {
      {own + "\n", false},
      {fmt::format("{} 1\n", ::getpid()), true},   // the id was taken again since
      {fmt::format("{} 0\n", ::getpid()), false},  // no start time was read: nothing to compare
      {"0 5\n", false},
      {"not a record", false},
      {"", false},
      {std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(no file)"));
    const auto dir = fx.root() / fmt::format("d{}", n++);
    std::filesystem::create_directories(dir);
    if (c.content) write_file(dir / kOwnerLockName, *c.content);
    EXPECT_EQ(recorded_owner_gone(dir), c.gone);
  }

  // A FIFO in the file's place is never read.
  const auto fifo = fx.root() / "fifo";
  std::filesystem::create_directories(fifo);
  ASSERT_EQ(::mkfifo((fifo / kOwnerLockName).c_str(), 0600), 0);
  EXPECT_FALSE(recorded_owner_gone(fifo));
}

}  // namespace
}  // namespace tessaloom
