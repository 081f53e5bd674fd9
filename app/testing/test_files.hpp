#pragma once

#include <filesystem>
#include <string>

#include "base/testing/temp_dir.hpp"

// The app's tests reach the one temporary-directory helper of base's tests under their own
// names, so a test reads `testing::TempDir` and `testing::read_file` as it always has.
namespace tessaloom::testing {

using base::testing::TempDir;

// The whole file, or the empty text when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  return base::testing::read_file_text(path);
}

// Writes the file whole, creating its missing parent directories first.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  base::testing::write_file_text(path, text);
}

}  // namespace tessaloom::testing
