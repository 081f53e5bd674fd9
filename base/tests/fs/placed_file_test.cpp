// Reading files that another party placed, and telling a failed staging write from a failed
// rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/fs/atomic_write.hpp"
#include "base/fs/file_read.hpp"
#include "base/tests/fs/fs_test_support.hpp"

namespace {

using PlacedFileTest = fs_test::TempDirTest;

TEST_F(PlacedFileTest, ReadsOnlyARegularFileWithinTheCeiling) {
  std::ofstream(dir_ / "small") << "12345";
  auto small = base::read_regular_file_limited(dir_ / "small", 5);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "12345");

  auto big = base::read_regular_file_limited(dir_ / "small", 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text, "file is larger than 4 bytes");

  // A FIFO with no writer would block an ordinary open; this one is refused at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto fifo = base::read_regular_file_limited(dir_ / "fifo", 100);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text, "not a regular file");

  std::filesystem::create_symlink(dir_ / "small", dir_ / "link");
  auto link = base::read_regular_file_limited(dir_ / "link", 100);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().os_error, ELOOP);

  auto missing = base::read_regular_file_limited(dir_ / "missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST_F(PlacedFileTest, ReadsADescriptorToItsEnd) {
  std::ofstream(dir_ / "f") << "abcdef";
  const int fd = ::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  auto rest = base::read_to_end(fd);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "cdef");
  ::close(fd);
}

TEST_F(PlacedFileTest, StagedWriteSaysWhichStepFailed) {
  const base::AtomicWriteOptions options{.temp_suffix = ".staging"};
  std::filesystem::create_directory(dir_ / "blocked.staging");
  auto write_failed = base::write_file_atomic_staged(dir_ / "blocked", "x", options);
  ASSERT_FALSE(write_failed);
  EXPECT_FALSE(write_failed.error().at_rename);

  // A non-empty directory at the target cannot be replaced by a file.
  std::filesystem::create_directories(dir_ / "taken" / "inside");
  auto rename_failed = base::write_file_atomic_staged(dir_ / "taken", "x", options);
  ASSERT_FALSE(rename_failed);
  EXPECT_TRUE(rename_failed.error().at_rename);
  EXPECT_EQ(rename_failed.error().error.os_error, EISDIR);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "taken.staging"));
}

}  // namespace
