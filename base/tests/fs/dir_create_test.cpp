#include "base/fs/dir_create.hpp"

#include <sys/stat.h>

#include <fstream>

#include "base/tests/fs/fs_test_support.hpp"

namespace {

using DirTest = fs_test::TempDirTest;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(DirTest, ModeIsExactWhateverTheUmask) {
  const mode_t old_mask = ::umask(077);
  auto made = base::create_dirs_with_mode(dir_ / "a" / "b" / "c", 0755);
  auto again = base::create_dir_with_mode(dir_ / "a", 0700);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b" / "c"), 0755u);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);  // existing, mode left alone
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
}

TEST_F(DirTest, FileInThePlaceIsAnErrorAndRemoveTreeTakesEverything) {
  std::ofstream(dir_ / "file") << "x";
  auto refused = base::create_dir_with_mode(dir_ / "file", 0700);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_error, EEXIST);

  ASSERT_TRUE(base::create_dirs_with_mode(dir_ / "t" / "u", 0700).has_value());
  std::ofstream(dir_ / "t" / "u" / "f") << "x";
  std::filesystem::create_directory_symlink(dir_ / "t", dir_ / "link");
  ASSERT_TRUE(base::remove_tree(dir_ / "link").has_value());  // the link only
  EXPECT_TRUE(std::filesystem::exists(dir_ / "t" / "u" / "f"));
  ASSERT_TRUE(base::remove_tree(dir_ / "t").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t"));
  EXPECT_TRUE(base::remove_tree(dir_ / "t").has_value());  // already gone
}

}  // namespace
