#include "base/fs/tree_at.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs/unique_fd.hpp"
#include "base/testing/deep_tree.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/unprivileged.hpp"

#include <gtest/gtest.h>

namespace {

using base::testing::read_file_text;
using base::testing::TempDir;
using base::testing::write_file_text;

base::UniqueFd open_dir(const std::filesystem::path& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A tree with a link below it that leads outside: the walk counts the link, never its target,
// and removal takes the link away and leaves the target whole.
TEST(TreeAt, SizesAndRemovesWithoutFollowingLinks) {
  TempDir root;
  const auto tree = root.path() / "tree";
  const auto outside = root.path() / "outside";
  write_file_text(tree / "a.txt", "12345");
  write_file_text(tree / "sub" / "deeper" / "b.txt", "678");
  write_file_text(outside / "precious.txt", std::string(10'000, 'p'));
  const std::string target = outside.string();
  std::filesystem::create_directory_symlink(outside, tree / "sub" / "link");

  auto dir = open_dir(tree);
  ASSERT_TRUE(dir.valid());
  EXPECT_EQ(base::tree_size_at(dir.get()), 5u + 3u + target.size());

  ASSERT_TRUE(base::remove_contents_at(dir.get()).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(tree));
  EXPECT_EQ(read_file_text(outside / "precious.txt").size(), 10'000u);
  // The caller's descriptor still lists from the start afterwards.
  EXPECT_EQ(base::tree_size_at(dir.get()), 0u);
}

// Directories that can be read but not searched, as a user who is not root meets them. An empty
// one is removed from the directory above it, and the count passes over it and goes on; one that
// is not empty cannot be emptied, and the removal says where it stopped.
TEST(TreeAt, DirectoriesThatCannotBeSearchedAsAUserWhoIsNotRoot) {
  TempDir root;
  const auto tree = root.path() / "tree";
  write_file_text(tree / "a.txt", "12345");
  write_file_text(tree / "sub" / "b.txt", "678");
  write_file_text(tree / "z.txt", "1234567");
  const auto full = root.path() / "full";
  write_file_text(full / "locked" / "f.txt", "1234");
  write_file_text(full / "g.txt", "12");
  const std::vector<std::pair<std::filesystem::path, mode_t>> locked = {
      {tree / "empty-0644", 0644},
      {tree / "empty-0600", 0600},
      {tree / "sub" / "empty-0600", 0600},
      {full / "locked", 0644},
  };
  for (const auto& [dir, mode] : locked) std::filesystem::create_directories(dir);
  base::testing::give_to_unprivileged(tree);
  base::testing::give_to_unprivileged(full);
  for (const auto& [dir, mode] : locked) ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
  auto tree_dir = open_dir(tree);
  auto full_dir = open_dir(full);
  ASSERT_TRUE(tree_dir.valid() && full_dir.valid());

  const auto said = base::testing::run_unprivileged([&] {
    const auto removal = [](int dir_fd) {
      auto removed = base::remove_contents_at(dir_fd);
      return removed ? std::string("removed") : removed.error().text;
    };
    const std::string sizes = std::to_string(base::tree_size_at(tree_dir.get())) + " " +
                              std::to_string(base::tree_size_at(full_dir.get()));
    return sizes + "; " + removal(tree_dir.get()) + "; " + removal(full_dir.get());
  });
  ::chmod((full / "locked").c_str(), 0755);  // for the temporary directory's own removal
  if (!said) GTEST_SKIP() << said.error();
  // The file in the directory that cannot be searched has no size to count.
  EXPECT_EQ(*said, "15 2; removed; locked/f.txt: Permission denied (os error 13)");
  EXPECT_TRUE(std::filesystem::is_empty(tree));
  EXPECT_TRUE(std::filesystem::exists(full / "locked" / "f.txt"));
}

// Five thousand levels, walked under a descriptor limit far below one per level: every level's
// file is counted and everything goes.
TEST(TreeAt, ATreeThousandsDeepIsWalkedWithFewDescriptors) {
  constexpr int kLevels = 5000;
  TempDir root;
  const auto tree = root.path() / "tree";
  std::filesystem::create_directory(tree);
  base::testing::make_deep_tree(tree, kLevels);
  auto dir = open_dir(tree);
  ASSERT_TRUE(dir.valid());
  const base::testing::DescriptorLimit limit(128);
  EXPECT_EQ(base::tree_size_at(dir.get()), static_cast<std::uint64_t>(kLevels));
  auto removed = base::remove_contents_at(dir.get());
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_TRUE(std::filesystem::is_empty(tree));
}

// A directory of the tree moved outside and back over and over while the removal walks below
// it: the removal may fail, but it never steps up into the directory the moved one landed in, nor
// above that, where files bear the names of the tree's own.
TEST(TreeAt, ADirectoryMovedOutDuringRemovalCannotLeadItOutOfTheTree) {
  constexpr int kMovedLevel = 8;
  TempDir root;
  const auto tree = root.path() / "tree";
  const auto outside = root.path() / "outside";
  std::filesystem::path moved_there = tree;
  for (int level = 0; level < kMovedLevel; ++level) moved_there /= "d";
  const auto moved_away = outside / "moved";
  for (int round = 0; round < 20; ++round) {
    std::filesystem::create_directories(tree);
    base::testing::make_deep_tree(tree, 300);
    write_file_text(outside / "f", "k");
    write_file_text(root.path() / "f", "k");

    auto dir = open_dir(tree);
    ASSERT_TRUE(dir.valid());
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done.load()) {
        if (::rename(moved_there.c_str(), moved_away.c_str()) == 0) {
          (void)::rename(moved_away.c_str(), moved_there.c_str());
        }
      }
    });
    auto removed = base::remove_contents_at(dir.get());
    done = true;
    mover.join();
    // A failure is the race's fair outcome (a directory gone or back again at the wrong time).
    (void)removed;
    EXPECT_EQ(read_file_text(outside / "f"), "k") << "round " << round;
    EXPECT_EQ(read_file_text(root.path() / "f"), "k") << "round " << round;
    std::filesystem::remove_all(tree);
    std::filesystem::remove_all(moved_away);
  }
}

}  // namespace
