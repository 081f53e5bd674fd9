// The temporary directory and plain file helpers that the tests of every layer share.
#include "base/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace base::testing {

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                        std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "could not create a temporary directory from " << pattern;
    return;
  }
  std::error_code ec;
  path_ = std::filesystem::canonical(pattern, ec);
  if (ec) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;  // a test's leftovers in TMPDIR are no reason to fail it
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file_text(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    std::error_code ignored;  // the write below fails visibly if the parent is missing
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace base::testing
