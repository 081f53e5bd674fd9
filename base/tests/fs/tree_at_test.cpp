#include "base/fs/tree_at.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/fs/unique_fd.hpp"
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

}  // namespace
