// The deep tree and the lowered descriptor limit shared by the tests of tree walks.
#include "base/testing/deep_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs/unique_fd.hpp"

namespace base::testing {

void make_deep_tree(const std::filesystem::path& top, int levels) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd dir(::open(top.c_str(), kDirFlags));
  // A failed ASSERT only returns from this function; the caller runs on unless it checks for the
  // failure.
  ASSERT_TRUE(dir.valid()) << top;
  for (int level = 0; level < levels; ++level) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0700), 0) << "at level " << level;
    UniqueFd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid()) << "at level " << level;
    ASSERT_EQ(::write(file.get(), "x", 1), 1);
    UniqueFd sub(::openat(dir.get(), "d", kDirFlags));
    ASSERT_TRUE(sub.valid()) << "at level " << level;
    // The next round works relative to the directory just made, so no call in the loop passes more
    // than a one-letter name.
    dir = std::move(sub);
  }
}

DescriptorLimit::DescriptorLimit(rlim_t limit) {
  if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) {
    ADD_FAILURE() << "could not read the descriptor limit";
    return;
  }
  rlimit lowered = before_;
  // Only the soft limit moves, and never up: asking for 1024 over a soft limit of 256 keeps 256.
  lowered.rlim_cur = std::min(limit, before_.rlim_cur);
  lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  if (!lowered_) ADD_FAILURE() << "could not lower the descriptor limit";
}

DescriptorLimit::~DescriptorLimit() {
  // Without a successful lowering, before_ may still be all zeros, which must not become the
  // limit.
  if (lowered_) ::setrlimit(RLIMIT_NOFILE, &before_);
}

}  // namespace base::testing
