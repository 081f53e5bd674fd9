#include "base/proc/program_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

TEST(ProgramLookup, CandidatesFollowThePathListAsASpawnSearchesIt) {
  EXPECT_EQ(program_candidates("tool", "/a:/b"), (std::vector<std::string>{"/a/tool", "/b/tool"}));
  // An empty entry, leading, inner or trailing, is the working directory.
  EXPECT_EQ(program_candidates("tool", ":/a::"),
            (std::vector<std::string>{"tool", "/a/tool", "tool", "tool"}));
  EXPECT_EQ(program_candidates("tool", std::nullopt),
            (std::vector<std::string>{"/bin/tool", "/usr/bin/tool"}));
  // A name with a slash is a path, the list aside.
  EXPECT_EQ(program_candidates("./bin/tool", "/a"), (std::vector<std::string>{"./bin/tool"}));
}

// A program is found as an exec would run it: an executable regular file, by path or on the
// list; what is missing, not executable or a directory is refused with the exec's own error.
TEST(ProgramLookup, FindsWhatAnExecWouldRunAndRefusesTheRest) {
  testing::TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_directories(root / "plain");
  std::filesystem::create_directories(root / "bin" / "folder");
  testing::write_file_text(root / "bin" / "runs", "#!/bin/sh\n");
  ::chmod((root / "bin" / "runs").c_str(), 0755);
  testing::write_file_text(root / "plain" / "runs", "not executable\n");
  ::chmod((root / "plain" / "runs").c_str(), 0644);
  testing::write_file_text(root / "plain" / "readonly", "not executable\n");
  ::chmod((root / "plain" / "readonly").c_str(), 0644);

  const std::string bin = (root / "bin").string();
  const std::string plain = (root / "plain").string();
  struct Case {
    std::string program;
    std::optional<std::string> path_list;
    std::optional<std::string> found;  // else the errno refused with
    int refused = 0;
  };
  const Case cases[] = {
      {"runs", bin, bin + "/runs"},
      // The first entry that holds it only unexecutable does not hide a later one that runs.
      {"runs", plain + ":" + bin, bin + "/runs"},
      {(root / "bin" / "runs").string(), std::nullopt, (root / "bin" / "runs").string()},
      {"missing", bin + ":" + plain, std::nullopt, ENOENT},
      {"readonly", bin + ":" + plain, std::nullopt, EACCES},
      {"folder", bin, std::nullopt, EACCES},
      {(root / "plain" / "runs").string(), bin, std::nullopt, EACCES},
      {(root / "nowhere" / "runs").string(), bin, std::nullopt, ENOENT},
      {"", bin, std::nullopt, ENOENT},
  };
  for (const Case& c : cases) {
    const auto found = find_program(
        c.program, c.path_list ? std::optional<std::string_view>(*c.path_list) : std::nullopt);
    if (c.found) {
      ASSERT_TRUE(found.has_value()) << c.program << ": " << found.error().text;
      EXPECT_EQ(*found, *c.found) << c.program;
    } else {
      ASSERT_FALSE(found.has_value()) << c.program << " found as " << *found;
      EXPECT_EQ(found.error().os_error, c.refused) << c.program;
    }
  }

  // A relative path, and an empty entry of the list, are read against the working directory.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(root);
  const auto relative = find_program("bin/runs", std::nullopt);
  const auto from_empty_entry = find_program("runs", "/nowhere::");
  std::filesystem::current_path(bin);
  const auto from_here = find_program("runs", ":/nowhere");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(*relative, "bin/runs");
  EXPECT_FALSE(from_empty_entry.has_value());
  ASSERT_TRUE(from_here.has_value());
  EXPECT_EQ(*from_here, "runs");
}

}  // namespace
}  // namespace base
