/*
 * Gives a test a directory that lives as long as its ScratchDir, and reads and writes whole files
 * by path.
 */
#include "driver_testing/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bridlewick::testing {

ScratchDir::ScratchDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                        std::string(prefix) + "-XXXXXX";
  // mkdtemp fills in the X's inside pattern itself, so pattern names the new directory afterwards.
  // On failure path_ stays empty, which the destructor checks.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "could not create a scratch directory from " << pattern;
    return;
  }
  std::error_code ec;
  path_ = std::filesystem::canonical(pattern, ec);
  if (ec) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file_text(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace bridlewick::testing
