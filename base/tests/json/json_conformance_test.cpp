// The reader against the public JSON parsing suite: y_ files must read, n_ files must be refused,
// i_ files may go either way but must not crash (the sanitizers watch for that).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/testing/testdata.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<fs::path> suite_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(JsonConformance, AcceptsEveryYRefusesEveryNAndSurvivesEveryI) {
  fs::path dir;
  TESSALOOM_TESTDATA(dir, base::testing::TestdataSuite::json_parsing);
  const std::vector<fs::path> files = suite_files(dir);
  int accepted = 0;
  int refused = 0;
  int either = 0;
  for (const fs::path& path : files) {
    const std::string name = path.filename().string();
    const std::string text = read_file(path);
    SCOPED_TRACE(name);
    for (bool strict : {false, true}) {
      const auto result =
          base::parse_json(text, base::JsonReadOptions{.refuse_duplicate_keys = strict});
      if (name.starts_with("y_") && strict && name.find("duplicated_key") != std::string::npos) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "duplicate field `a`");
      } else if (name.starts_with("y_")) {
        ASSERT_TRUE(result.has_value()) << result.error().render();
        // What was read writes out as JSON that reads back to the same value.
        const auto again = base::parse_json(base::to_compact_json(*result));
        ASSERT_TRUE(again.has_value()) << again.error().render();
        EXPECT_EQ(*again, *result);
      } else if (name.starts_with("n_")) {
        EXPECT_FALSE(result.has_value());
      }
    }
    if (name.starts_with("y_")) ++accepted;
    if (name.starts_with("n_")) ++refused;
    if (name.starts_with("i_")) ++either;
  }
  // The suite is whole: an emptied folder must not pass as an empty run.
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 180);
  EXPECT_GT(either, 30);
}

}  // namespace
