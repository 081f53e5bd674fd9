#include "driver/domain/config/bin_path.hpp"

#include <gtest/gtest.h>

namespace bridlewick {
namespace {

// Every reader of a `bin` takes it alike: a name stays a name, "~/" is the home folder, a relative
// path is the folder of the file that set it.
TEST(BinPath, OneReadingForEveryReader) {
  struct Case {
    std::string bin;
    BinReading reading;
    std::optional<std::string> anchored;  // set by a file in /cfg, home /home/me
  };
  const Case cases[] = {
      {"claude", BinReading::name, "claude"},
      {"/opt/claude", BinReading::absolute, "/opt/claude"},
      {"~/tools/claude", BinReading::home, "/home/me/tools/claude"},
      {"~/tools/../bin/./claude", BinReading::home, "/home/me/bin/claude"},
      {"~", BinReading::home, "/home/me"},
      {"~bob/claude", BinReading::other_home, "~bob/claude"},
      {"tools/claude", BinReading::relative, "/cfg/tools/claude"},
      {"../stand/claude", BinReading::relative, "/stand/claude"},
      {"./~/claude", BinReading::relative, "/cfg/~/claude"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bin_reading(c.bin), c.reading) << c.bin;
    EXPECT_EQ(anchored_bin(c.bin, "/cfg", "/home/me"), c.anchored) << c.bin;
  }
  // Without a home folder, a home path names nothing; a relative one without a folder stays.
  EXPECT_EQ(anchored_bin("~/tools/claude", "/cfg", std::nullopt), std::nullopt);
  EXPECT_EQ(anchored_bin("~/tools/claude", "/cfg", ""), std::nullopt);
  EXPECT_EQ(anchored_bin("tools/claude", "", "/home/me"), "tools/claude");
}

}  // namespace
}  // namespace bridlewick
