#include "app/scratch/scratch_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "app/testing/zombie_child.hpp"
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

// What the recorded process says of its owner, read from /proc alone: only a process that is
// provably not the owner any more (no such id here, another start time, a zombie) is Ended.
TEST(ScratchOwner, RecordedOwnerStates) {
  const auto own_start = base::read_process_start_time(::getpid()).value();
  testing::ZombieChild zombie;
  ASSERT_GT(zombie.pid(), 0);
  const struct {
    std::string record;
    RecordedOwner state;
  } cases[] = {
      {fmt::format("{} {}\n", ::getpid(), own_start), RecordedOwner::Running},
      {fmt::format("{} {}\n", ::getpid(), own_start + 1), RecordedOwner::Ended},  // id reused
      {fmt::format("{} 0\n", ::getpid()), RecordedOwner::Unproven},  // no start time recorded
      {fmt::format("{} 5\n", std::numeric_limits<pid_t>::max()), RecordedOwner::Ended},
      {zombie.owner_record(), RecordedOwner::Ended},
      {fmt::format("{} 0\n", zombie.pid()), RecordedOwner::Ended},
      {"0 5\n", RecordedOwner::Unproven},
      {"not a record", RecordedOwner::Unproven},
      {"", RecordedOwner::Unproven},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recorded_owner_state(c.record), c.state) << c.record;
  }
}

// How the verbs that look at a run judge its owner: the lock decides, whatever the record says, so
// an owner whose process this namespace cannot see still runs while it holds the lock, and an
// owner that ended (a zombie too) is gone the moment its lock is free.
TEST(ScratchOwner, RunOwnerGoneFollowsTheLock) {
  ScratchFixture fx;
  const std::string own =
      fmt::format("{} {}\n", ::getpid(), base::read_process_start_time(::getpid()).value());
  const std::string unseen = fmt::format("{} 5\n", std::numeric_limits<pid_t>::max());
  const auto zombie_dir = fx.root() / "zombie";
  std::filesystem::create_directories(zombie_dir);
  testing::ZombieChild zombie(zombie_dir / kOwnerLockName);
  ASSERT_TRUE(zombie.exited_cleanly());
  write_file(zombie_dir / kOwnerLockName, zombie.owner_record());
  EXPECT_TRUE(run_owner_gone(zombie_dir));
  // The sweep's check agrees: a zombie's lock is free and it is no longer that process.
  EXPECT_TRUE(check_scratch_owner(zombie_dir).owner_gone());

  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no owner.lock at all
    bool held;
    bool gone;
  };
  const Case cases[] = {
      {"unseen-held", unseen, true, false},  // as seen from another pid namespace
      {"own-held", own, true, false},       {"empty-held", "", true, false},
      {"own-free", own, false, true},       {"unseen-free", unseen, false, true},
      {"empty-free", "", false, true},      {"missing", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = fx.root() / c.name;
    std::filesystem::create_directories(dir);
    if (c.content) write_file(dir / kOwnerLockName, *c.content);
    std::optional<base::FileLock> lock;
    if (c.held) {
      auto taken = base::FileLock::try_lock_path(dir / kOwnerLockName);
      ASSERT_TRUE(taken.has_value());
      lock.emplace(std::move(*taken));
    }
    EXPECT_EQ(run_owner_gone(dir), c.gone);
    // The owner keeps its lock: asking never takes it away.
    if (c.held) {
      EXPECT_FALSE(base::FileLock::try_lock_path(dir / kOwnerLockName).has_value());
    }
  }

  // A FIFO in the file's place is never opened for reading or locked.
  const auto fifo = fx.root() / "fifo";
  std::filesystem::create_directories(fifo);
  ASSERT_EQ(::mkfifo((fifo / kOwnerLockName).c_str(), 0600), 0);
  EXPECT_FALSE(run_owner_gone(fifo));
}

}  // namespace
}  // namespace tessaloom
