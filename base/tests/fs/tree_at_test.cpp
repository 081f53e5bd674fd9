#include "base/fs/tree_at.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fs/unique_fd.hpp"
#include "base/testing/deep_tree.hpp"
#include "base/testing/temp_dir.hpp"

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
