// The one wait for a change: each of its three wake-ups ends it and says what it was, and what
// woke it is cleared so that the next wait sleeps again.
#include "base/fs/change_wait.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs/wakeup_event.hpp"
#include "base/testing/refused_inotify.hpp"
#include "base/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using base::ChangeWait;
using base::DirectoryWatch;
using base::testing::TempDir;
using base::testing::write_file_text;
using Clock = std::chrono::steady_clock;

TEST(WaitForChange, EndsOnAChangeTheBellOrTheDeadlineAndSaysWhich) {
  TempDir root;
  DirectoryWatch watch(root.path());
  if (!watch.active()) GTEST_SKIP() << "inotify is not available";
  auto bell = base::WakeupEvent::open();
  ASSERT_TRUE(bell) << bell.error().text;
  const auto past = Clock::now() - std::chrono::seconds(1);

  // A change pending before the wait ends it without a deadline, and is read whole (the file's
  // creation and its close after writing).
  write_file_text(root.path() / "a.trigger", "");
  auto woke = base::wait_for_change(watch, &*bell, std::nullopt);
  ASSERT_TRUE(woke) << woke.error().text;
  EXPECT_EQ(woke->changes.names, (std::vector<std::string>{"a.trigger", "a.trigger"}));
  EXPECT_FALSE(woke->rung);

  // The bell, rung twice, ends one wait and is cleared by it.
  bell->signal();
  bell->signal();
  woke = base::wait_for_change(watch, &*bell, std::nullopt);
  ASSERT_TRUE(woke);
  EXPECT_TRUE(woke->rung);
  EXPECT_TRUE(woke->changes.names.empty());

  // With nothing pending only the deadline ends it: the change and the ring above are spent.
  woke = base::wait_for_change(watch, &*bell, past);
  ASSERT_TRUE(woke);
  EXPECT_FALSE(woke->rung);
  EXPECT_TRUE(woke->changes.names.empty());
  EXPECT_FALSE(woke->changes.rescan);
}

TEST(WaitForChange, AChangeOrARingFromAnotherThreadWakesAWaitWithoutDeadline) {
  TempDir root;
  DirectoryWatch watch(root.path());
  if (!watch.active()) GTEST_SKIP() << "inotify is not available";
  auto bell = base::WakeupEvent::open();
  ASSERT_TRUE(bell);

  std::thread writer([&] { write_file_text(root.path() / "offer.json", "{}"); });
  auto woke = base::wait_for_change(watch, &*bell, std::nullopt);
  writer.join();
  ASSERT_TRUE(woke);
  // The creation may be read before its close-after-write: either way the name is the file's.
  ASSERT_FALSE(woke->changes.names.empty());
  EXPECT_EQ(woke->changes.names.front(), "offer.json");

  std::thread ringer([&] { bell->signal(); });
  ChangeWait rung;
  // Left-over events of the write above may end a wait first; the ring ends one of the next.
  do {
    auto next = base::wait_for_change(watch, &*bell, std::nullopt);
    ASSERT_TRUE(next);
    rung = std::move(*next);
  } while (!rung.rung);
  ringer.join();
}

TEST(WaitForChange, AnInactiveWatchOrAMissingBellIsPassedOverAndTheDirectoryGoingAwayIsSaid) {
  TempDir root;
  const base::InotifyOpener refused = base::testing::refused_inotify();
  DirectoryWatch unwatched(root.path(), refused);
  auto bell = base::WakeupEvent::open();
  ASSERT_TRUE(bell);
  bell->signal();
  auto woke = base::wait_for_change(unwatched, &*bell, std::nullopt);
  ASSERT_TRUE(woke);
  EXPECT_TRUE(woke->rung);

  const auto dir = root.path() / "signals";
  std::filesystem::create_directories(dir);
  DirectoryWatch watch(dir);
  if (!watch.active()) GTEST_SKIP() << "inotify is not available";
  std::filesystem::remove_all(dir);
  woke = base::wait_for_change(watch, nullptr, std::nullopt);
  ASSERT_TRUE(woke);
  EXPECT_TRUE(woke->changes.rescan);
  EXPECT_FALSE(watch.active());
  // Nothing can wake it now but its deadline.
  woke = base::wait_for_change(watch, nullptr, Clock::now());
  ASSERT_TRUE(woke);
  EXPECT_FALSE(woke->changes.rescan);
}

}  // namespace
