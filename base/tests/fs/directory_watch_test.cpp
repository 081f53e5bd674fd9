#include "base/fs/directory_watch.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/refused_inotify.hpp"
#include "base/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using base::DirectoryChanges;
using base::DirectoryWatch;
using base::testing::TempDir;
using base::testing::write_file_text;

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

// Entries that appear are reported to every watch; entries that leave only to a watch that asks,
// so that an owner caring about appearances is not woken by its own removals.
TEST(DirectoryWatch, ReportsWhatAppearedAndWhatLeftOnlyWhenAsked) {
  TempDir root;
  DirectoryWatch appearances(root.path());
  DirectoryWatch both(root.path(), {}, {.removals = true});
  ASSERT_TRUE(appearances.active());
  ASSERT_TRUE(both.active());
  EXPECT_FALSE(readable(appearances.fd()));

  write_file_text(root.path() / "written", "x");
  std::filesystem::rename(root.path() / "written", root.path() / "moved");
  std::filesystem::remove(root.path() / "moved");
  EXPECT_TRUE(readable(appearances.fd()));

  const DirectoryChanges seen = appearances.take_changes();
  EXPECT_TRUE(has(seen.names, "written"));
  EXPECT_TRUE(has(seen.names, "moved"));
  EXPECT_TRUE(seen.removed.empty());
  EXPECT_FALSE(seen.rescan);

  const DirectoryChanges all = both.take_changes();
  EXPECT_TRUE(has(all.names, "moved"));
  EXPECT_EQ(all.removed, (std::vector<std::string>{"written", "moved"}));

  // Everything was read: nothing is left pending.
  EXPECT_FALSE(readable(appearances.fd()));
  EXPECT_TRUE(appearances.take_changes().names.empty());
}

// Without inotify, or without the directory, the watch is inactive and says so, so the owner
// can poll instead; a directory made later is watched on `rewatch`.
TEST(DirectoryWatch, IsInactiveWithoutInotifyOrDirectoryAndRewatchesAMadeDirectory) {
  TempDir root;
  const base::InotifyOpener refused = base::testing::refused_inotify(EMFILE);
  DirectoryWatch no_inotify(root.path(), refused);
  EXPECT_FALSE(no_inotify.active());
  EXPECT_EQ(no_inotify.fd(), -1);
  EXPECT_FALSE(no_inotify.rewatch());
  const DirectoryChanges none = no_inotify.take_changes();
  EXPECT_TRUE(none.names.empty());
  EXPECT_FALSE(none.rescan);

  const auto later = root.path() / "later";
  DirectoryWatch missing(later);
  EXPECT_FALSE(missing.active());
  EXPECT_EQ(missing.fd(), -1);
  std::filesystem::create_directory(later);
  EXPECT_TRUE(missing.rewatch());
  write_file_text(later / "offer", "x");
  EXPECT_TRUE(has(missing.take_changes().names, "offer"));
}

// Losing the directory, or more events than one look reads, asks the owner to look again at
// everything; a lost directory also ends the watch.
TEST(DirectoryWatch, AsksForARescanWhenTheDirectoryGoesOrEventsPileUp) {
  TempDir root;
  const auto dir = root.path() / "watched";
  std::filesystem::create_directory(dir);
  DirectoryWatch watch(dir);
  ASSERT_TRUE(watch.active());
  for (int i = 0; i < 3000; ++i) write_file_text(dir / std::to_string(i), "");
  const DirectoryChanges piled = watch.take_changes();
  EXPECT_TRUE(piled.rescan);
  EXPECT_TRUE(watch.active());

  while (watch.take_changes().rescan) {
  }  // whatever the bounded looks left behind
  std::filesystem::remove_all(dir);
  const DirectoryChanges gone = watch.take_changes();
  EXPECT_TRUE(gone.rescan);
  EXPECT_FALSE(watch.active());
  EXPECT_EQ(watch.fd(), -1);
}

}  // namespace
