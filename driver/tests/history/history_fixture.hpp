/*
 * Gives the history tests a scratch store, a work directory and a list that gathers warnings.
 * SetUp makes the directories, open_run opens a run whose store lies under them, and the helpers
 * read back what was written. Warnings raised through the sink from collect() land in the fixture,
 * where a test can count them.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "driver/domain/config/file_config.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/io/history/run_history_open.hpp"

namespace bridlewick::testing_history {

// Stores live in a scratch directory and are always passed explicitly, so the user's real
// state directories are never touched.
class HistoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test goes on with an empty
    // root.
    ASSERT_FALSE(scratch.path().empty());
    root = scratch.path();
    work = root / "work";
    std::filesystem::create_directories(work);
  }

  WarningSink collect() {
    // The sink captures the fixture, so it must not be called after the fixture is gone.
    return [this](const std::string& line) { warnings.push_back(line); };
  }

  static std::string read_text(const std::filesystem::path& path) {
    return base::testing::read_file_text(path);
  }

  static std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    // getline drops the newline, so a torn last line looks the same here as a whole one.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static void write_text(const std::filesystem::path& path, const std::string& text) {
    base::testing::write_file_text(path, text);
  }

  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // On failure the zeroed struct makes the result 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // A run with history switched on and its store under the scratch directory.
  std::unique_ptr<RunHistory> open_run(const std::string& name = "demo",
                                       HistoryRequest request = {}) {
    request.history = true;
    // Only unset fields are filled in, so a test can pass its own store or name.
    if (!request.history_dir) request.history_dir = root / "store";
    if (!request.history_name) request.history_name = name;
    // The lookup passed last finds nothing for any name, which keeps the caller's environment out
    // of the result.
    auto opened = open_history_for_run(request, FileConfig{}, work, std::nullopt, collect(),
                                       [](const char*) { return std::optional<std::string>(); });
    EXPECT_TRUE(opened);
    EXPECT_TRUE(*opened) << (warnings.empty() ? "" : warnings.back());
    return std::move(*opened);
  }

  base::testing::TempDir scratch{"bridlewick-history-test"};
  std::filesystem::path root;
  std::filesystem::path work;
  std::vector<std::string> warnings;
};

}  // namespace bridlewick::testing_history
