/*
 * Gives file system tests a fixture whose temp_ member owns the directory, while dir_ is only its
 * path.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "base/testing/temp_dir.hpp"

namespace fs_test {

// A fresh directory per test, removed afterwards.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
  }
  // Lists one level only, by bare name; entries inside subdirectories do not appear.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      out.insert(entry.path().filename().string());
    }
    return out;
  }
  base::testing::TempDir temp_{"base-fs"};
  std::filesystem::path dir_;
};

}  // namespace fs_test
