/*
 * Gives tests a scratch directory of their own and helpers that read or write a whole file in
 * binary mode, so bytes compare exactly.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/testing/eventually.hpp"

namespace bus_test {

// A fresh directory per test, removed with everything in it afterwards.
class ScratchTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable string;
    // afterwards it holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

// A file that cannot be opened reads as an empty string.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void spit(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text can be read back at once.
  std::ofstream(path, std::ios::binary) << text;
}

using base::testing::eventually;

}  // namespace bus_test
