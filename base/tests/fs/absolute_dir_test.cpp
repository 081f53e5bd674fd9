// Naming a directory absolutely: relative names against the current directory, one clean form.
#include "base/fs/absolute_dir.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AbsoluteDir, RelativeNamesJoinTheCurrentDirectoryAndEveryFormIsClean) {
  const std::filesystem::path here = std::filesystem::current_path();
  const struct {
    const char* dir;
    std::filesystem::path named;
  } cases[] = {
      {".", here},
      {"./a/./b/", here / "a" / "b"},
      {"/x//y/./", "/x/y"},
      // ".." is left to the reader: folding it could name another folder behind a link.
      {"/x/../y", "/x/../y"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(base::absolute_dir(c.dir), c.named);
  }
}

}  // namespace
