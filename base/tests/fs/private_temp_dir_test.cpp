/*
 * Checks that a temporary directory and its files are open to their owner alone, that one name
 * asked for twice gives two files, and that the directory goes away with the object owning it.
 */
#include "base/fs/private_temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace base {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PrivateTempDir, FilesArePrivateExclusiveAndRemovedWithTheDirectory) {
  std::filesystem::path kept;
  std::filesystem::path first_file;
  {
    auto dir = PrivateTempDir::create("tl-private");
    ASSERT_TRUE(dir) << dir.error().text;
    kept = dir->path();
    EXPECT_EQ(mode_of(kept), 0700u);
    auto first = dir->write_file("prompt", "one");
    auto second = dir->write_file("prompt", "two");
    ASSERT_TRUE(first && second);
    first_file = *first;
    EXPECT_NE(*first, *second);  // two turns on one harness never share a file
    EXPECT_EQ(mode_of(*first), 0600u);
    std::ifstream in(*second);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "two");
    // The duty to remove the directory moves along: the source must not delete it, and it goes
    // when `moved` leaves the scope.
    PrivateTempDir moved = std::move(*dir);
    EXPECT_TRUE(std::filesystem::exists(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace base
