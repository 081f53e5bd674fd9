/*
 * Checks that directories are created with an exact mode or with what the umask leaves, and that
 * trees are removed whole. Each test works below the fixture's own directory and reads modes back
 * through mode_of. The umask belongs to the whole process, so a test that changes it puts the old
 * value back before it compares modes.
 */
#include "base/fs/dir_create.hpp"

#include <sys/stat.h>

#include <fstream>

#include "base/tests/fs/fs_test_support.hpp"

namespace {

using DirTest = fs_test::TempDirTest;

// Uses lstat, so a link in the directory's place would show its own mode and not its target's. The
// mask 07777 keeps the setuid, setgid and sticky bits in the comparison and drops the file type.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The directory asked for gets exactly its mode; the parents made on the way get what the
// umask leaves of 0777, never the directory's own mode (which may be looser than the umask).
TEST_F(DirTest, TheDirectoryGetsItsModeAndNewParentsTheUmasksDefault) {
  struct Case {
    const char* name;
    mode_t mask;
    mode_t mode;
    mode_t parent_mode;
  };
  // The parents' mode is 0777 without the mask's bits: 0022 leaves 0755, 0077 leaves 0700. In the
  // third case the mask would cut the directory itself to 0755, yet it must come out as 0777.
  const Case cases[] = {
      {"private under a loose umask", 0022, 0700, 0755},
      {"private under a tight umask", 0077, 0700, 0700},
      {"a wide mode does not widen the parents", 0022, 0777, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto top = dir_ / c.name;
    const mode_t old_mask = ::umask(c.mask);
    // The trailing slash gives the path an empty last component; "c" must still count as the
    // directory that gets the mode, not as a parent.
    auto made = base::create_dirs_with_mode(top / "b" / "c/", c.mode);
    ::umask(old_mask);
    ASSERT_TRUE(made.has_value()) << made.error().text;
    EXPECT_EQ(mode_of(top), c.parent_mode);
    EXPECT_EQ(mode_of(top / "b"), c.parent_mode);
    EXPECT_EQ(mode_of(top / "b" / "c"), c.mode);
  }
}

TEST_F(DirTest, CreateDirsGivesEveryNewDirectoryTheUmasksDefault) {
  std::filesystem::create_directory(dir_ / "kept");
  std::filesystem::permissions(dir_ / "kept", std::filesystem::perms::owner_all);
  // 0777 without 0027 is 0750, which differs from the 0700 of "kept", so the two cannot be
  // confused below.
  const mode_t old_mask = ::umask(0027);
  auto made = base::create_dirs(dir_ / "kept" / "x" / "y");
  auto again = base::create_dirs(dir_ / "kept" / "x" / "y");
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(mode_of(dir_ / "kept"), 0700u);  // an existing directory is left alone
  EXPECT_EQ(mode_of(dir_ / "kept" / "x"), 0750u);
  EXPECT_EQ(mode_of(dir_ / "kept" / "x" / "y"), 0750u);
}

TEST_F(DirTest, AnExistingDirectoryKeepsItsMode) {
  // This umask would cut 0755 to 0700, so finding 0755 shows that the mode does not pass through
  // it.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(base::create_dirs_with_mode(dir_ / "a", 0755).has_value());
  auto again = base::create_dir_with_mode(dir_ / "a", 0700);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);  // exact, whatever the umask
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);  // existing, mode left alone
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
}

TEST_F(DirTest, FileInThePlaceIsAnErrorAndRemoveTreeTakesEverything) {
  std::ofstream(dir_ / "file") << "x";
  auto refused = base::create_dir_with_mode(dir_ / "file", 0700);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_error, EEXIST);
  // The expected error is EEXIST, for the file standing where a parent is needed, not the ENOTDIR
  // that a mkdir below a file gives.
  auto below_a_file = base::create_dirs_with_mode(dir_ / "file" / "d", 0700);
  ASSERT_FALSE(below_a_file.has_value());
  EXPECT_EQ(below_a_file.error().os_error, EEXIST);
  EXPECT_FALSE(base::create_dirs(dir_ / "file").has_value());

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
